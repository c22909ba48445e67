#include "backend/core/snapshot.hpp"

#include <algorithm>
#include <cctype>

#include "backend/contracts/cues.hpp"
#include "backend/jobs/job_order.hpp"
#include "backend/store/library.hpp"

namespace veldra {

namespace {

Json track_summary(const Json& track) {
    Json summary = track;
    if (!summary.is_object()) return summary;
    const bool playable = track_playable(track);
    const bool complete = draft_complete(track);
    for (const char* hidden : {"media", "originalLrc", "review", "proposalCues", "reference"}) summary.erase(hidden);
    summary["canPlay"] = playable;
    summary["completeProposal"] = complete;
    return summary;
}

// The lower-cased extension of the last path component, or "".
std::string media_extension(const std::string& media) {
    const auto slash = media.find_last_of("/\\");
    const std::string name = slash == std::string::npos ? media : media.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return "";
    std::string ext = name.substr(dot + 1);
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

Json value_or_null(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? Json(nullptr) : *it;
}

Json compact_track(const Json& track) {
    const auto media = track.find("media");
    bool video = false;
    if (media != track.end() && media->is_string()) {
        const auto ext = media_extension(media->get_ref<const std::string&>());
        video = ext == "webm" || ext == "mp4" || ext == "mkv";
    }
    const auto artist = track.find("artist");
    return Json{{"id", value_or_null(track, "id")},
                {"title", value_or_null(track, "title")},
                {"cues", timed_present_cues(track)},
                {"approved", value_or_null(track, "approved")},
                {"canPlay", track_playable(track)},
                {"language", value_or_null(track, "language")},
                {"artist", artist != track.end() && artist->is_string() ? *artist : Json("")},
                {"videoAvailable", video}};
}

}  // namespace

Result<Json> build_state_snapshot(AppState& app) {
    std::lock_guard lock(app.store_mutex);
    auto& db = app.store.connection;
    auto tracks = query_payloads(db, kAllTracksQuery);
    if (!tracks) return fail(std::move(tracks.error()));

    const Json& playback = app.store.playback;
    const auto track_id = playback.find("trackId");
    const std::string current_id =
        track_id != playback.end() && track_id->is_string() ? track_id->get<std::string>() : std::string();
    auto current = get_track(db, current_id);
    if (!current) return fail(std::move(current.error()));

    JsonList busy;
    for (const auto& track : *tracks) {
        if (track_busy(track)) busy.push_back(track);
    }
    sort_by_job_order(busy);

    Json summaries = Json::array();
    for (const auto& track : *tracks) summaries.push_back(track_summary(track));
    Json compact = *current && (*current)->is_object() ? compact_track(**current) : Json(nullptr);

    auto queue = list_queue_ids(db);
    if (!queue) return fail(std::move(queue.error()));
    auto history = recent_history(db);
    if (!history) return fail(std::move(history.error()));
    Json alignment = Json::array();
    for (const auto& track : busy) alignment.push_back(value_or_null(track, "id"));

    const std::string base = "http://127.0.0.1:" + std::to_string(app.port);
    return Json{{"tracks", std::move(summaries)},
                {"settings", app.store.settings},
                {"ai", app.ai->ai_status_snapshot()},
                {"updates", app.updates->update_status_snapshot()},
                {"queueIds", *queue},
                {"history", *history},
                {"alignmentQueue", std::move(alignment)},
                {"storage", {{"root", app.home.string()}, {"portable", true}, {"canOpen", true}}},
                {"playback", playback},
                {"track", std::move(compact)},
                {"engineConnected", app.store.engine_sender.has_value()},
                {"overlayUrl", base + "/overlay"},
                {"nowPlayingUrl", base + "/now-playing"},
                {"playlistUrl", base + "/playlist"},
                {"queueUrl", base + "/queue"}};
}

std::string state_message(Json snapshot) {
    snapshot["type"] = "state";
    return canonical_json(snapshot);
}

void broadcast_state(AppState& app) {
    if (app.shutdown.is_cancelled()) return;
    auto snapshot = build_state_snapshot(app);
    if (!snapshot) return;
    app.events->send(state_message(std::move(*snapshot)));
}

}  // namespace veldra
