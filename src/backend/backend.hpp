#pragma once
// The whole life of the backend process.
#include <cstdint>
#include <vector>

#include "backend/core/app_state.hpp"
#include "backend/core/cancel.hpp"
#include "backend/store/database.hpp"
#include "base/error.hpp"
#include "backend/util/json.hpp"

namespace veldra {

// Checks the environment, opens the library, serves until the shell says
// stop; an error carries the message that ends the process. Tasks and
// connections run on strands of `pool`.
asio::awaitable<Status> run_backend(asio::any_io_executor pool);

// The tracks a previous run left busy, in re-queue order (each with only its
// "id", "jobKind", "jobQueuedOrder" and "status"), and the job order counter
// to continue from. Taken by start-up's check of every track text
// (TrackTextCheck, on up to `threads` threads) as it reads them, so it fails
// as the check does: with the parser's message for the first refused text in
// library order.
struct InterruptedTracks {
    std::vector<Json> tracks;
    std::uint64_t job_order_counter = 0;
};
Result<InterruptedTracks> collect_interrupted_tracks(Database& db, unsigned threads);

// "RAVO_PORT" as a port; unset or not UTF-8 gives 18767.
Result<std::uint16_t> configured_port();

}  // namespace veldra
