#pragma once
// The one document the interface shows, and its broadcast after a change.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "backend/core/app_state.hpp"
#include "base/error.hpp"
#include "backend/util/json.hpp"
#include "backend/util/text_pieces.hpp"

namespace veldra {

// A snapshot text and the count of the read it shows (`snapshot_reads`,
// taken under the store lock with everything in it), by which it is told
// apart by age from the other event texts.
struct StateMessage {
    std::shared_ptr<const SharedText> text;
    std::uint64_t read_order = 0;
    // Where the "playback" value stands in the text's head, and its
    // "trackId": a state sent after a newer clock shows that clock's playback.
    std::size_t playback_at = 0;
    std::size_t playback_size = 0;
    Json track_id;
};

// A "clock" text ({"playback":...,"type":"clock"}), the count of the read
// it shows and the "trackId" of its playback.
struct ClockMessage {
    std::shared_ptr<const SharedText> text;
    std::uint64_t read_order = 0;
    Json track_id;
};

// The snapshot as clients get it; with `as_message` it carries
// "type":"state". Everything is read in one hold of the store lock, which is
// released before the text is built: never call it with the lock held. The
// track summaries are read from the library once for as long as it stays as
// it was, and every snapshot read meanwhile shares their bytes; snapshots
// wait for each other's library reads rather than read side by side.
Result<StateMessage> current_state(AppState& app, bool as_message);

// The same as pieces in order, for a GET answer.
Result<std::shared_ptr<const TextPieces>> state_snapshot_pieces(AppState& app);

// The snapshot read afresh from the library, in one piece, shared with
// nothing. For tests and measurements.
Result<std::string> state_snapshot_text(AppState& app, bool as_message);

// The same text read the plain way, which the one above must match byte for
// byte: SQLite orders the rows and every summary is rebuilt from its
// document. For tests and measurements.
Result<std::string> state_snapshot_text_full(AppState& app, bool as_message);

// The snapshot as a document (the text above, read back).
Result<Json> build_state_snapshot(AppState& app);

// Sends the "state" message to every WebSocket client; never fails and does
// nothing once the backend is shutting down.
void broadcast_state(AppState& app);

// A broadcast for changes that come in streams (job progress): returns at
// once; the snapshot is built on the blocking pool, and requests made while
// one is being built are served together by one more build, read after
// all of them and started at least 100 ms after the one before. Every
// change still reaches the clients; the latest wins.
void request_broadcast(AppState& state);

// The two halves of a broadcast. Each broadcast reads the library afresh,
// and the snapshots after it share what it read.
Result<StateMessage> read_state_message(AppState& app);
// The same with the store lock already held, for a writer that must show a
// state it has not committed yet (inside its transaction).
Result<StateMessage> read_state_message_locked(AppState& app);
// States and clocks are read under the store lock and sent after it, so they
// may come here in another order than they were read; clients must still
// never be shown anything older than what they were shown before. A clock
// read before a text already sent is dropped, and so is a state read before
// a state already sent: the later state carries all its changes. A state
// read before a clock already sent still carries changes the clock does not,
// and goes out with that clock's playback; when the two name different
// tracks it is dropped, and a fresh state is asked for (request_broadcast).
// This is the one place that orders the channel: a session only drops what
// was read before a state it read itself.
void send_state_message(AppState& app, StateMessage message);

// The clock of the playback as it is now; with the store lock held.
ClockMessage read_clock_message_locked(AppState& app);
void send_clock_message(AppState& app, ClockMessage clock);

}  // namespace veldra
