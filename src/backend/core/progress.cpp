/*
 * Builds the progress records shown to the interface and limits how often they are stored.
 * make_progress_record trims stage and label, and adds numbers only for a finite done of zero or
 * more and a finite total above zero. ProgressThrottle stores an offer at once when no timer is
 * armed and the window has passed. Otherwise it keeps only the newest record until the timer or
 * finish() stores it.
 */
#include "backend/core/progress.hpp"

#include <algorithm>
#include <cmath>

#include "backend/util/text.hpp"

namespace veldra {

Json make_progress_record(std::string_view stage, std::string_view label, std::optional<double> done,
                          std::optional<double> total, std::string_view unit) {
    Json record{{"stage", first_chars(stage, kProgressStageChars)}, {"label", first_chars(label, kProgressLabelChars)}};
    if (!done || !total || !std::isfinite(*done) || *done < 0 || !std::isfinite(*total) || *total <= 0) return record;
    record["completed"] = std::min(*done, *total);
    record["total"] = *total;
    // For example, done 30 of total 120 gives 25; done 150 of 120 clamps to 100.
    record["percent"] = std::clamp(*done * 100 / *total, 0.0, 100.0);
    record["unit"] = (unit == "seconds" || unit == "bytes") ? std::string(unit) : std::string("files");
    return record;
}

std::shared_ptr<ProgressThrottle> ProgressThrottle::create(asio::any_io_executor executor,
                                                           std::chrono::milliseconds window, Store store) {
    return std::make_shared<ProgressThrottle>(std::move(executor), window, std::move(store));
}

ProgressThrottle::ProgressThrottle(asio::any_io_executor executor, std::chrono::milliseconds window, Store store)
    : timer_(std::move(executor)), window_(window), store_(std::move(store)) {}

void ProgressThrottle::offer(Json record) {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    const auto now = std::chrono::steady_clock::now();
    // While a timer is armed, storing at once would let the older waiting record overwrite this
    // one later.
    if (!timer_armed_ && (!last_store_ || now - *last_store_ >= window_)) {
        store_(record);
        last_store_ = now;
        return;
    }
    waiting_ = std::move(record);
    if (timer_armed_) return;
    timer_armed_ = true;
    // last_store_ is set here: an unarmed timer with the window not passed means a store happened.
    timer_.expires_at(*last_store_ + window_);
    // After finish() cancels, the handler still runs and returns on finished_.
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->window_ended(); });
}

void ProgressThrottle::window_ended() {
    std::lock_guard lock(mutex_);
    timer_armed_ = false;
    if (finished_ || !waiting_) return;
    store_(*waiting_);
    waiting_.reset();
    last_store_ = std::chrono::steady_clock::now();
}

void ProgressThrottle::finish() {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    timer_.cancel();
    if (waiting_) store_(*waiting_);
    waiting_.reset();
}

}  // namespace veldra
