#pragma once
// The one shape in which long operations report their progress to the
// interface: a step id, a label, and numbers only when they draw a sane bar.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "backend/core/cancel.hpp"
#include "backend/util/json.hpp"

namespace veldra {

inline constexpr std::size_t kProgressStageChars = 60;
inline constexpr std::size_t kProgressLabelChars = 140;

// {"stage","label"} and, when done >= 0 and total > 0 are both finite,
// "completed" (done capped at total), "total", "percent" (0..100) and "unit"
// ("seconds", "bytes" or "files"; anything else reads as "files").
Json make_progress_record(std::string_view stage, std::string_view label, std::optional<double> done,
                          std::optional<double> total, std::string_view unit);

// Holds a fast stream of progress records to a few stores a second, each
// store being a commit and a snapshot for every viewer. The first record is
// stored at once; one that comes within `window` of the last store waits,
// and only the latest waiting record is stored when the window ends or at
// finish(). Offers may come from any thread; stores never overlap, so a
// newer record is never overwritten by an older one.
class ProgressThrottle : public std::enable_shared_from_this<ProgressThrottle> {
public:
    using Store = std::function<void(const Json& record)>;

    // The window's end is waited for on `executor`.
    static std::shared_ptr<ProgressThrottle> create(asio::any_io_executor executor, std::chrono::milliseconds window,
                                                    Store store);

    void offer(Json record);
    // Stores the record still waiting, if any; later offers are dropped.
    void finish();

    ProgressThrottle(asio::any_io_executor executor, std::chrono::milliseconds window, Store store);

private:
    void window_ended();

    std::mutex mutex_;
    asio::steady_timer timer_;
    const std::chrono::milliseconds window_;
    const Store store_;
    std::optional<Json> waiting_;
    std::optional<std::chrono::steady_clock::time_point> last_store_;
    bool timer_armed_ = false;
    bool finished_ = false;
};

}  // namespace veldra
