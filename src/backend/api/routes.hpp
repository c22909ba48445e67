#pragma once
// The library routes behind handle_api_routes: tracks, the play queue,
// settings, health, reviews, import sessions and downloads. Unless said
// otherwise each runs with the store lock held by the caller.
#include <string>
#include <string_view>
#include <vector>

#include "backend/api/dispatch.hpp"

namespace veldra {

// Tracks, queue, settings and health.
Result<Json> create_track(AppState& app, const Json& body);
Result<Json> update_track_metadata(AppState& app, Json track, const Json& body);
Result<Json> update_track_reference(AppState& app, Json track, const Json& body);
Result<Json> remove_track(AppState& app, std::string_view id);
// The texts of the body's "ids"; fails when any element is not a string.
Result<std::vector<std::string>> parse_queue_order_ids(const Json& ids);
Result<Json> reorder_play_queue(AppState& app, const Json& body);
Result<Json> queue_track(AppState& app, std::string_view id, const Json& body);
Result<Json> unqueue_track(AppState& app, std::string_view id);
Result<Json> change_settings(AppState& app, const Json& body);
Result<Json> health_report(AppState& app);

// The review board and the sessions that time human work.
Result<Json> review_view(AppState& app, const Json& track);
Result<Json> save_review(AppState& app, Json track, const Json& body);
Result<Json> open_review(AppState& app, const Json& track, const Json& body);
Result<Json> end_review(AppState& app, Json track, std::string_view session_id);
Result<Json> tick_review(AppState& app, const Json& track, std::string_view session_id, const Json& body);
Result<Json> open_preparation(AppState& app, const Json& body);
Result<Json> fail_preparation_step(AppState& app, std::string_view session_id, const Json& body);
Result<Json> tick_preparation(AppState& app, std::string_view session_id, const Json& body);
Result<Json> end_preparation(AppState& app, std::string_view session_id, const Json& body);

// Downloads.
// True when one "&"-separated part of the query is exactly "draft=1".
bool query_has_draft_flag(std::string_view query);
// Every cue is "present" with a numeric "time"; true for no cues.
bool all_marks_present(const JsonList& cues);
// The JSON value as a download named `file_name`.
http::message_generator attachment_response(const Json& value, std::string_view file_name, unsigned version,
                                            bool keep_alive);
Result<HttpAnswer> lrc_download(AppState& app, const Json& track, const ApiRequest& request);
Result<HttpAnswer> alignment_download(AppState& app, const Json& track, const ApiRequest& request);

// The workflow audit: the rows are read under the store lock, the text is
// built after it is released.
struct AuditRows {
    std::vector<std::string> tracks;  // library order
    std::vector<std::string> preparations;
    std::vector<std::string> reviews;
};
Result<AuditRows> read_audit_rows(AppState& app);
Result<std::string> workflow_audit_text(const AuditRows& rows, std::uint64_t exported_at);
http::message_generator attachment_text_response(std::string text, std::string_view content_type,
                                                 std::string_view file_name, unsigned version, bool keep_alive);

}  // namespace veldra
