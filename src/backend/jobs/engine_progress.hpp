#pragma once
// The reference engine's progress files, relayed to the track while the
// worker runs: the newest of the eight places the engine may write one.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "backend/core/app_state.hpp"
#include "backend/core/cancel.hpp"
#include "backend/util/json.hpp"

namespace veldra {

// The progress record of the most recently written usable progress file under
// `run_folder`, with "updatedAt" (its last-write time in Unix ms); none when
// no file is usable. `duration` (seconds) is the total for "video_seconds"
// when the file gives none. An earlier place wins a tie.
std::optional<Json> newest_engine_progress(const std::filesystem::path& run_folder, double duration);

// What a watch and the one who stops it share.
struct EngineProgressControl {
    CancellationToken stop;
    std::mutex publish_mutex;
    bool stopped = false;
};

// One round twice a second until `control->stop` or the job's token is
// cancelled; each newest record is published once. Owns everything it uses.
asio::awaitable<void> watch_engine_progress(std::shared_ptr<AppState> state, QueuedJob job,
                                            std::filesystem::path run_folder, double duration,
                                            std::shared_ptr<EngineProgressControl> control);

// A running watch. stop() (or destruction) returns at once without waiting
// for the task; once it has returned nothing more is published. It may wait
// for a publication under way, so never call it with the store lock held.
class EngineProgressWatch {
public:
    EngineProgressWatch() = default;
    explicit EngineProgressWatch(std::shared_ptr<EngineProgressControl> control) : control_(std::move(control)) {}
    EngineProgressWatch(EngineProgressWatch&&) noexcept = default;
    EngineProgressWatch& operator=(EngineProgressWatch&& other) noexcept;
    EngineProgressWatch(const EngineProgressWatch&) = delete;
    EngineProgressWatch& operator=(const EngineProgressWatch&) = delete;
    ~EngineProgressWatch() { stop(); }

    void stop();

private:
    std::shared_ptr<EngineProgressControl> control_;
};

// Starts watch_engine_progress on a strand of the blocking pool, so no file
// read runs on a thread that serves requests:
//   auto watch = start_watch_engine_progress(state, job, run_folder, duration);
//   ... run the worker ...
//   watch.stop();
[[nodiscard]] EngineProgressWatch start_watch_engine_progress(AppState& state, const QueuedJob& job,
                                                              const std::filesystem::path& run_folder,
                                                              double duration);

}  // namespace veldra
