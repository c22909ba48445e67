/*
 * Turns player requests into JSON commands on the attached audio engine's queue and keeps the
 * store's playback document in step with them and with the engine's events. Functions taking a
 * LibraryStore expect the caller to hold the store lock. run_player_command and
 * handle_player_event take that lock themselves and broadcast only after releasing it. Engine
 * ticks refresh the playback and go out as a clock message, and an "ended" event runs the "next"
 * action.
 */
#include "backend/core/player.hpp"

#include <cmath>
#include <filesystem>

#include "backend/contracts/cues.hpp"
#include "backend/core/snapshot.hpp"
#include "backend/store/library.hpp"
#include "backend/util/files.hpp"
#include "backend/util/text.hpp"

namespace veldra {

namespace {

constexpr const char* kNoEngine = "Bộ phát chưa sẵn sàng. Mở VELDRA.exe.";
constexpr std::size_t kMaxErrorChars = 300;

// A number, or a text that reads as one; NaN otherwise.
double number_or_numeric_text(const Json& value) {
    if (value.is_number()) return value.get<double>();
    // Example: "0.5" gives 0.5, while "abc", null or an object give NaN, which the callers'
    // isfinite checks reject.
    if (value.is_string()) return parse_float_literal(value.get_ref<const std::string&>()).value_or(NAN);
    return NAN;
}

// Bounds are inclusive: 0 and 1 pass, and a numeric text does not.
bool is_unit_number(const Json& value) {
    if (!value.is_number()) return false;
    const double v = value.get<double>();
    return v >= 0 && v <= 1;
}

// Accepts the engine's features only when all six bands are numbers in 0..1 and "spectrum" holds
// exactly 64 integers from 0 to 255; a non-integer number in the spectrum is rejected.
bool valid_features(const Json& features) {
    if (!features.is_object()) return false;
    for (const char* band : {"power", "bass", "lowMid", "mid", "vocal", "treble"}) {
        auto it = features.find(band);
        if (it == features.end() || !is_unit_number(*it)) return false;
    }
    auto spectrum = features.find("spectrum");
    if (spectrum == features.end() || !spectrum->is_array() || spectrum->size() != 64) return false;
    return std::ranges::all_of(*spectrum, [](const Json& v) {
        if (v.is_number_unsigned()) return v.get<std::uint64_t>() < 256;
        if (v.is_number_integer()) return v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() < 256;
        return false;
    });
}

Json value_or_null(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? Json(nullptr) : *it;
}

// The next playable queued track after the current one; none at the end.
// The current track keeps its place in the queue while it cannot play (a job
// queued on it meanwhile): the walk goes on after it, not from the top.
Result<std::optional<std::string>> next_track(LibraryStore& store) {
    auto queue = list_queue_ids(store.connection);
    if (!queue) return fail(std::move(queue.error()));
    const Json current = value_or_null(store.playback, "trackId");
    // Example: with queue a, b, c and b current, the walk checks only c. With no current track, or
    // one no longer queued, it starts at a.
    auto from = queue->begin();
    if (current.is_string()) {
        const auto at = std::ranges::find(*queue, current.get_ref<const std::string&>());
        if (at != queue->end()) from = std::next(at);
    }
    for (auto it = from; it != queue->end(); ++it) {
        // A track that cannot be read is passed over.
        auto track = get_track(store.connection, *it);
        if (track && *track && track_playable(**track)) return std::optional<std::string>(*it);
    }
    // No playable track after the current one gives an empty result, not an error.
    return std::optional<std::string>();
}

}  // namespace

Status send_player_command(LibraryStore& store, const Json& command) {
    if (!store.engine_sender) return fail(kNoEngine);
    // A refused push means the engine's queue was closed, so the connection is gone.
    if (!(*store.engine_sender)->push(canonical_json(command))) return fail("Bộ phát đã ngắt kết nối.");
    return {};
}

Status load_track(LibraryStore& store, std::string_view id) {
    // Checks run in order: engine attached, track found, media file present, track playable. The
    // first failure is returned before the queue, the play record or the playback is touched.
    if (!store.engine_sender) return fail(kNoEngine);
    auto track = get_track(store.connection, id);
    if (!track) return fail(std::move(track.error()));
    if (!*track) return fail("Không tìm thấy bài.");
    const Json& doc = **track;
    const std::string media = doc.is_object() ? text_or_empty(doc, "media") : std::string();
    std::error_code ec;
    if (media.empty() || !std::filesystem::is_regular_file(media, ec)) return fail("Audio chưa sẵn sàng.");
    if (!track_playable(doc)) return fail("Chờ căn xong hoặc bổ sung mốc còn trống trước khi phát.");
    VD_TRY(add_to_queue(store.connection, id));

    // A play is recorded only when switching tracks; loading the current track again restarts it
    // without counting a play.
    const Json current = value_or_null(store.playback, "trackId");
    if (!(current.is_string() && current.get_ref<const std::string&>() == id)) {
        VD_TRY(record_play(store.connection, id, static_cast<std::int64_t>(now_ms())));
    }
    // A duration that is not finite is stored as null.
    const double duration = json_number(value_or_null(doc, "duration"));
    merge_json_object(store.playback, Json{{"trackId", std::string(id)},
                                           {"position", 0},
                                           {"paused", false},
                                           {"duration", std::isfinite(duration) ? Json(duration) : Json(nullptr)},
                                           {"at", now_ms()},
                                           {"error", nullptr}});
    // The load carries the stored volume, so the new track starts at the level last set.
    return send_player_command(store, Json{{"type", "load"},
                                           {"id", std::string(id)},
                                           {"play", true},
                                           {"volume", value_or_null(store.playback, "volume")}});
}

Status stop_track_playback(LibraryStore& store, std::string_view id) {
    const Json current = value_or_null(store.playback, "trackId");
    // Only the track now playing is stopped; any other id is a successful no-op.
    if (!current.is_string() || current.get_ref<const std::string&>() != id) return {};
    // Without an engine the playback is still cleared, but a failed pause returns before that
    // happens.
    if (store.engine_sender) VD_TRY(send_player_command(store, Json{{"type", "pause"}}));
    merge_json_object(store.playback, Json{{"trackId", nullptr}, {"paused", true}, {"position", 0}, {"duration", 0}});
    return {};
}

Status run_player_command(AppState& app, const Json& body) {
    const std::string action = body.is_object() ? text_or_empty(body, "action") : std::string();
    // changed marks actions that alter the stored playback. Play, pause and seek do not; the
    // engine's next tick reports their effect.
    Status outcome;
    bool changed = false;
    {
        std::lock_guard lock(app.store_mutex);
        LibraryStore& store = app.store;
        if (action == "next") {
            auto next = next_track(store);
            if (!next) {
                outcome = fail(std::move(next.error()));
            } else {
                // Reaching the end of the queue loads nothing, yet it still counts as a change, so
                // the state is broadcast.
                if (*next) outcome = load_track(store, **next);
                changed = true;
            }
        } else if (action == "seek") {
            const double position = number_or_numeric_text(value_or_null(body, "position"));
            const double duration = json_number(value_or_null(store.playback, "duration"));
            // Example: with a duration of 180, a position of "42.5" or 180 is sent, while 180.5,
            // -1 or a non-number fails.
            if (!std::isfinite(position) || position < 0 || position > duration) {
                outcome = fail("Mốc tua không hợp lệ.");
            } else {
                outcome = send_player_command(store, Json{{"type", "seek"}, {"position", position}});
            }
        } else if (action == "play" || action == "pause") {
            outcome = send_player_command(store, Json{{"type", action}});
        } else if (action == "select") {
            outcome = load_track(store, body.is_object() ? text_or_empty(body, "id") : std::string());
            changed = true;
        } else if (action == "volume") {
            const double volume = number_or_numeric_text(value_or_null(body, "volume"));
            if (!std::isfinite(volume) || volume < 0 || volume > 1) {
                outcome = fail("Âm lượng không hợp lệ.");
            } else {
                outcome = send_player_command(store, Json{{"type", "volume"}, {"volume", volume}});
                // The stored volume follows only a command that the engine's queue accepted.
                if (outcome) store.playback["volume"] = volume;
                changed = true;
            }
        } else {
            outcome = fail("Lệnh không hợp lệ.");
        }
    }
    // Broadcast after the lock is released, and only on success.
    if (outcome && changed) broadcast_state(app);
    return outcome;
}

void handle_player_event(AppState& app, std::uint64_t connection_id, const Json& event) {
    if (!event.is_object()) return;
    const std::string type = text_or_empty(event, "type");
    std::optional<ClockMessage> clock;
    {
        std::lock_guard lock(app.store_mutex);
        LibraryStore& store = app.store;
        // Events from an engine connection other than the attached one, or about a track other
        // than the current one, are dropped. A late event from an earlier connection or track
        // therefore cannot change the playback.
        if (!store.engine_sender || store.engine_connection != connection_id) return;
        if (!json_equal(value_or_null(event, "id"), value_or_null(store.playback, "trackId"))) return;
        if (type == "tick") {
            const Json position = value_or_null(event, "position");
            const Json duration = value_or_null(event, "duration");
            if (position.is_number() && duration.is_number()) {
                const Json error = value_or_null(event, "error");
                const Json features = value_or_null(event, "features");
                // Negative numbers are clamped to 0, and paused is true only for a JSON true. An
                // error text is cut to 300 characters, and invalid features become null.
                merge_json_object(
                    store.playback,
                    Json{{"position", std::max(0.0, position.get<double>())},
                         {"duration", std::max(0.0, duration.get<double>())},
                         {"paused", value_or_null(event, "paused") == Json(true)},
                         {"at", now_ms()},
                         {"error", error.is_string() ? Json(first_chars(error.get<std::string>(), kMaxErrorChars))
                                                     : Json(nullptr)},
                         {"features", valid_features(features) ? features : Json(nullptr)}});
            }
            // Read even when position or duration was missing, so every tick from the current
            // engine and track yields a clock message.
            clock = read_clock_message_locked(app);
        } else if (type != "ended") {
            return;
        }
    }
    // The clock is sent outside the store lock. An "ended" event falls through to the "next"
    // action, which takes the store mutex itself and so must run after it is released.
    if (clock) {
        send_clock_message(app, std::move(*clock));
        return;
    }
    (void)run_player_command(app, Json{{"action", "next"}});
}

}  // namespace veldra
