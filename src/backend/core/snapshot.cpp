#include "backend/core/snapshot.hpp"

#include <algorithm>
#include <cctype>

#include "backend/contracts/cues.hpp"
#include "backend/jobs/job_order.hpp"
#include "backend/store/library.hpp"

namespace veldra {

namespace {

// What the snapshot needs of a track besides its summary text, and the keys
// a summary never shows.
constexpr std::string_view kRuleFields[] = {"approved", "cues",  "duration",    "id",
                                            "jobQueuedOrder", "media", "originalLrc", "status"};
constexpr std::string_view kHiddenKeys[] = {"media", "originalLrc", "review", "proposalCues", "reference"};

// Everything read under the store lock, as it was at one moment.
struct Source {
    std::vector<std::string> payloads;
    Result<std::optional<std::string>> current = std::optional<std::string>();
    Result<std::vector<std::string>> queue = std::vector<std::string>();
    Result<std::vector<Json>> history = std::vector<Json>();
    Status tracks_read;
    Json settings;
    Json playback;
    bool engine_connected = false;
    Json ai;
    Json updates;
};

Source read_source(AppState& app) {
    Source src;
    std::lock_guard lock(app.store_mutex);
    auto& db = app.store.connection;
    src.tracks_read = for_each_payload(db, kAllTracksQuery, std::nullopt, [&](std::string_view payload) -> Status {
        src.payloads.emplace_back(payload);
        return {};
    });
    if (!src.tracks_read) return src;
    const Json& playback = app.store.playback;
    const auto track_id = playback.find("trackId");
    src.current = get_track_payload(
        db, track_id != playback.end() && track_id->is_string() ? track_id->get_ref<const std::string&>() : "");
    src.queue = list_queue_ids(db);
    src.history = recent_history(db);
    src.settings = app.store.settings;
    src.playback = playback;
    src.engine_connected = app.store.engine_sender.has_value();
    // Lock order: store first, then each status document.
    src.ai = app.ai->ai_status_snapshot();
    src.updates = app.updates->update_status_snapshot();
    return src;
}

Json summary_flags(const Json& track) {
    return Json{{"canPlay", track_playable(track)}, {"completeProposal", draft_complete(track)}};
}

// The stored document without its internals, with the two computed flags;
// `rules` gets the fields the snapshot reads.
Status append_summary(std::string& out, std::string_view payload, Json& rules) {
    auto scan = scan_object(payload, kHiddenKeys, kRuleFields);
    if (!scan) return fail(std::move(scan.error()));
    if (*scan) {
        rules = std::move((*scan)->captured);
        append_object(out, **scan, summary_flags(rules));
        return {};
    }
    // Stored text that is not in canonical order: build the document.
    auto track = parse_json(payload);
    if (!track) return fail(std::move(track.error()));
    rules = *track;
    if (track->is_object()) {
        const Json flags = summary_flags(*track);
        for (auto key : kHiddenKeys) track->erase(std::string(key));
        merge_json_object(*track, flags);
    }
    append_canonical_json(out, *track);
    return {};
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

// An object's members without its braces.
std::string members_of(const Json& object) {
    std::string text = canonical_json(object);
    return text.substr(1, text.size() - 2);
}

}  // namespace

Result<std::string> state_snapshot_text(AppState& app, bool as_message) {
    Source src = read_source(app);
    VD_TRY(src.tracks_read);

    std::string tracks = "[";
    JsonList busy;
    for (const auto& payload : src.payloads) {
        if (tracks.size() > 1) tracks.push_back(',');
        Json rules;
        VD_TRY(append_summary(tracks, payload, rules));
        if (track_busy(rules)) busy.push_back(std::move(rules));
    }
    tracks.push_back(']');

    if (!src.current) return fail(std::move(src.current.error()));
    Json compact = nullptr;
    if (*src.current) {
        auto current = parse_json(**src.current);
        if (!current) return fail(std::move(current.error()));
        if (current->is_object()) compact = compact_track(*current);
    }
    if (!src.queue) return fail(std::move(src.queue.error()));
    if (!src.history) return fail(std::move(src.history.error()));

    sort_by_job_order(busy);
    Json alignment = Json::array();
    for (const auto& track : busy) alignment.push_back(value_or_null(track, "id"));

    const std::string base = "http://127.0.0.1:" + std::to_string(app.port);
    // Keys before "tracks", then "tracks" itself, then those after it.
    const Json head{{"ai", std::move(src.ai)},
                    {"alignmentQueue", std::move(alignment)},
                    {"engineConnected", src.engine_connected},
                    {"history", std::move(*src.history)},
                    {"nowPlayingUrl", base + "/now-playing"},
                    {"overlayUrl", base + "/overlay"},
                    {"playback", std::move(src.playback)},
                    {"playlistUrl", base + "/playlist"},
                    {"queueIds", std::move(*src.queue)},
                    {"queueUrl", base + "/queue"},
                    {"settings", std::move(src.settings)},
                    {"storage", {{"canOpen", true}, {"portable", true}, {"root", app.home.string()}}},
                    {"track", std::move(compact)}};
    Json tail{{"updates", std::move(src.updates)}};
    if (as_message) tail["type"] = "state";
    return "{" + members_of(head) + ",\"tracks\":" + tracks + "," + members_of(tail) + "}";
}

Result<Json> build_state_snapshot(AppState& app) {
    auto text = state_snapshot_text(app, false);
    if (!text) return fail(std::move(text.error()));
    return parse_json(*text);
}

void broadcast_state(AppState& app) {
    if (app.shutdown.is_cancelled()) return;
    auto text = state_snapshot_text(app, true);
    if (!text) return;
    app.events->send(std::move(*text));
}

}  // namespace veldra
