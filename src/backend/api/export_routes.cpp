/*
 * Builds the download answers for a track and the workflow audit. lrc_download turns a track's
 * cues into LRC text, either the approved export or a fully validated draft. alignment_download
 * wraps the track's review data in one JSON document. read_audit_rows loads the stored track,
 * preparation and review payloads from the database. workflow_audit_text then writes them out as
 * one JSON text built by hand, copying each stored record unchanged when it is already canonical.
 */
#include <unordered_map>

#include "backend/api/routes.hpp"
#include "backend/contracts/cue_json.hpp"
#include "backend/contracts/cues.hpp"
#include "backend/contracts/lrc_export.hpp"
#include "backend/contracts/lyrics.hpp"
#include "backend/sessions/preparation_sessions.hpp"
#include "backend/sessions/review_sessions.hpp"
#include "backend/store/library.hpp"
#include "backend/util/canonical_text.hpp"

namespace veldra {

namespace {

using cue_json::field;

// The file name goes between quotes as it is, with no escaping, so it must not itself contain a
// quote; the callers in this file pass fixed names.
std::string disposition(std::string_view file_name) {
    return "attachment; filename=\"" + std::string(file_name) + "\"";
}

// A stored record as it goes out: its own text when that is already what
// the writer would produce.
Status append_record(std::string& out, std::string_view text) {
    // Already canonical text is copied as it is, with no parse and rewrite. Any other text is
    // parsed and written out again, and a record that does not parse fails the whole export.
    if (is_canonical_json(text)) {
        out += text;
        return {};
    }
    auto value = parse_json(text);
    if (!value) return fail(std::move(value.error()));
    append_canonical_json(out, *value);
    return {};
}

// Writes a comma before every element but the first, so an empty list gives "[]". VD_TRY stops at
// the first bad record and leaves `out` half written, so the caller must discard it on failure.
Status append_records(std::string& out, const std::vector<std::string>& records) {
    out += '[';
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i) out += ',';
        VD_TRY(append_record(out, records[i]));
    }
    out += ']';
    return {};
}

}  // namespace

// True only when one '&'-separated parameter is exactly "draft=1". For "a=2&draft=1" the second
// segment matches, while "draft=10" and "draft=true" do not. Nothing is percent-decoded.
bool query_has_draft_flag(std::string_view query) {
    for (std::size_t start = 0;;) {
        const auto amp = query.find('&', start);
        // On the last segment `amp` is npos, so `amp - start` wraps around; substr clamps the
        // count and takes the rest of the query.
        if (query.substr(start, amp - start) == "draft=1") return true;
        if (amp == std::string_view::npos) return false;
        start = amp + 1;
    }
}

// True for an empty list. Otherwise every cue needs state "present" and a numeric time.
bool all_marks_present(const JsonList& cues) {
    return std::ranges::all_of(cues, [](const Json& cue) {
        return cue_json::is_text(field(cue, "state"), "present") && field(cue, "time").is_number();
    });
}

http::message_generator attachment_text_response(std::string text, std::string_view content_type,
                                                 std::string_view file_name, unsigned version, bool keep_alive) {
    http::response<http::string_body> answer{http::status::ok, version};
    answer.set(http::field::content_type, content_type);
    answer.set(http::field::content_disposition, disposition(file_name));
    answer.body() = std::move(text);
    answer.keep_alive(keep_alive);
    // prepare_payload sets Content-Length from the body.
    answer.prepare_payload();
    return make_answer(std::move(answer));
}

http::message_generator attachment_response(const Json& value, std::string_view file_name, unsigned version,
                                            bool keep_alive) {
    return attachment_text_response(canonical_json(value), "application/json", file_name, version, keep_alive);
}

Result<HttpAnswer> lrc_download(AppState& app, const Json& track, const ApiRequest& request) {
    // The stored offset is in milliseconds; 250 becomes 0.25 for export_lrc.
    const double offset = json_number(field(app.store.settings, "offset")) / 1000.0;
    std::string file;
    std::string_view name;
    if (!query_has_draft_flag(request.query)) {
        if (!cue_json::is_true(field(track, "approved"))) return fail("Duyệt các dòng còn lại trước khi xuất LRC.");
        const JsonList cues = timed_present_cues(track);
        // With no timed present cues, `file` stays empty and an empty attachment is still sent.
        if (!cues.empty()) {
            auto text = export_lrc(cues, offset);
            if (!text) return fail(std::move(text.error()));
            file = std::move(*text);
        }
        name = "ra-vo.lrc";
    } else {
        // The draft path checks every cue against the rows parsed from the original LRC. Each cue
        // must also carry a mark before the timed rows are validated and exported.
        const JsonList cues = normalise_cues(track);
        auto rows = parse_lyrics(cue_json::text_or_empty(field(track, "originalLrc")));
        if (!rows) return fail(std::move(rows.error()));
        const double duration = track_duration(track);
        VD_TRY(validate_review_cues(cues, *rows, duration, true));
        if (!all_marks_present(cues)) return fail("Bản nháp cần mốc cho đủ mọi dòng lời.");
        VD_TRY(validate_timed_rows(cues, duration, &*rows));
        auto text = export_lrc(cues, offset);
        if (!text) return fail(std::move(text.error()));
        file = std::move(*text);
        name = "ra-vo.draft.lrc";
    }
    return attachment_text_response(std::move(file), "text/plain; charset=utf-8", name, request.version,
                                    request.keep_alive);
}

Result<HttpAnswer> alignment_download(AppState& app, const Json& track, const ApiRequest& request) {
    auto preparation = preparation_metrics(app.store.connection, track);
    if (!preparation) return fail(std::move(preparation.error()));
    // A reviewHistory that is not an array goes out as an empty array, so readers always get an
    // array.
    const Json& history = field(track, "reviewHistory");
    const Json document{
        {"all_source_rows_retained", true},
        {"approved", field(track, "approved")},
        {"format", "ra-vo-review-v1"},
        {"identity", field(track, "referenceIdentity")},
        {"preparation", std::move(*preparation)},
        {"proposal", field(track, "proposalCues")},
        {"report", field(track, "referenceReport")},
        {"reviewHistory", history.is_array() ? history : Json::array()},
        {"rows", normalise_cues(track)},
        {"title", field(track, "title")},
    };
    return attachment_response(document, "ra-vo.alignment.json", request.version, request.keep_alive);
}

Result<AuditRows> read_audit_rows(AppState& app) {
    auto& db = app.store.connection;
    AuditRows rows;
    std::vector<std::string> scanned;
    // Payloads are kept in scan order. The returned `order` holds indices into `scanned`, and the
    // tracks are moved out in that order.
    auto order = scan_track_payloads(db, [&](std::string_view payload) -> Status {
        scanned.emplace_back(payload);
        return {};
    });
    if (!order) return fail(std::move(order.error()));
    rows.tracks.reserve(order->size());
    for (std::size_t index : *order) rows.tracks.push_back(std::move(scanned[index]));

    // Gathers every payload stored under `prefix` into `out`, in the order for_each_payload gives
    // them.
    const auto collect = [&](std::string_view prefix, std::vector<std::string>& out) {
        return for_each_payload(db, kAuditPrefixQuery, prefix, [&](std::string_view payload) -> Status {
            out.emplace_back(payload);
            return {};
        });
    };
    VD_TRY(collect(kPreparationSessionPrefix, rows.preparations));
    VD_TRY(collect(kReviewSessionPrefix, rows.reviews));
    return rows;
}

// Preparation sessions are indexed by id only to work out each track's preparation metrics. Each
// stored preparation and review record is still written in full under "preparations" and
// "reviews".
Result<std::string> workflow_audit_text(const AuditRows& rows, std::uint64_t exported_at) {
    // The import sessions by id, for the tracks' current import metrics.
    std::unordered_map<std::string, Json> sessions;
    for (const auto& text : rows.preparations) {
        auto fields = parse_json_fields(text, {"id", "metrics"});
        if (!fields) return fail(std::move(fields.error()));
        const Json& id = field(*fields, "id");
        // Only id and metrics are kept. A later record with the same id replaces an earlier one,
        // and records without a string id are left out of the index.
        if (id.is_string()) sessions.insert_or_assign(id.get<std::string>(), std::move(*fields));
    }
    // An unknown id gives an empty optional rather than an error.
    const PreparationRecordReader read_session = [&](std::string_view id) -> Result<std::optional<Json>> {
        auto found = sessions.find(std::string(id));
        if (found == sessions.end()) return std::optional<Json>();
        return std::optional<Json>(found->second);
    };

    // Capacity guess: 512 bytes, plus each record and a comma, plus 512 per track. Records of 100
    // and 200 bytes with 3 tracks give 512 + 101 + 201 + 1536 = 2350.
    std::size_t size = 512;
    for (const auto* list : {&rows.preparations, &rows.reviews}) {
        for (const auto& text : *list) size += text.size() + 1;
    }
    std::string out;
    out.reserve(size + rows.tracks.size() * 512);
    out += "{\"exportedAt\":";
    out += std::to_string(exported_at);
    // Top-level keys are written by hand in ascending byte order, for example "exportedAt" before
    // "external_…" because 'p' sorts before 't'.
    out += ",\"external_preparation_seconds\":null,\"failed_and_unfinished_sessions_retained\":true,"
           "\"format\":\"ra-vo-workflow-v1\",\"no_accuracy_inferred_from_review_activity\":true,\"preparations\":";
    VD_TRY(append_records(out, rows.preparations));
    out += ",\"reviews\":";
    VD_TRY(append_records(out, rows.reviews));
    out += ",\"tracks\":[";
    for (std::size_t i = 0; i < rows.tracks.size(); ++i) {
        // Only the named fields are parsed. One track that fails to parse, or whose metrics fail,
        // fails the whole audit.
        auto track = parse_json_fields(rows.tracks[i], {"alignmentMode", "error", "id", "preparationMetrics",
                                                        "referenceReport", "reviewMetrics", "status", "title",
                                                        "workflowTiming"});
        if (!track) return fail(std::move(track.error()));
        auto preparation = preparation_metrics(*track, read_session);
        if (!preparation) return fail(std::move(preparation.error()));
        if (i) out += ',';
        append_canonical_json(out, Json{
                                       {"alignment", field(*track, "referenceReport")},
                                       {"alignmentMode", field(*track, "alignmentMode")},
                                       {"error", field(*track, "error")},
                                       {"id", field(*track, "id")},
                                       {"preparation", std::move(*preparation)},
                                       {"review", field(*track, "reviewMetrics")},
                                       {"status", field(*track, "status")},
                                       {"title", field(*track, "title")},
                                       {"workflowTiming", field(*track, "workflowTiming")},
                                   });
    }
    // Closes the tracks array and the outer object.
    out += "],\"ui_active_time_is_not_total_human_effort\":true}";
    return out;
}

}  // namespace veldra
