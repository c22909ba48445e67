#include "backend/util/work_team.hpp"

#include <algorithm>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace veldra {

namespace {

void relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}

}  // namespace

WorkTeam::WorkTeam(std::size_t helpers, std::chrono::microseconds linger, const std::function<void()>& on_start)
    : linger_(linger) {
    threads_.reserve(helpers);
    for (std::size_t i = 0; i < helpers; ++i) {
        threads_.emplace_back([this, on_start] {
            if (on_start) on_start();
            help();
        });
    }
}

WorkTeam::~WorkTeam() { stop(); }

void WorkTeam::stop() {
    stopping_.store(true);
    generation_.fetch_add(1);
    generation_.notify_all();
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
}

void WorkTeam::drain(Job& job, std::size_t worker) {
    for (;;) {
        const std::size_t first = job.next.fetch_add(job.batch);
        if (first >= job.count) return;
        const std::size_t end = std::min(first + job.batch, job.count);
        for (std::size_t i = first; i < end; ++i) (*job.work)(i, worker);
    }
}

bool WorkTeam::help_once() {
    bool seen = false;
    for (auto& slot : slots_) {
        // Counted in first, so that the caller cannot let the job go while
        // it is looked at here.
        slot.users.fetch_add(1);
        Job* job = slot.job.load();
        seen = seen || job != nullptr;
        if (job && job != closing() && job->next.load(std::memory_order_relaxed) < job->count) {
            const std::size_t worker = job->joined.fetch_add(1) + 1;
            if (worker <= job->most_helpers) {
                drain(*job, worker);
            }
        }
        if (slot.users.fetch_sub(1) == 1 && slot.job.load() == closing()) slot.users.notify_all();
    }
    return seen;
}

void WorkTeam::help() {
    using Clock = std::chrono::steady_clock;
    std::uint32_t seen = generation_.load();
    while (!stopping_.load()) {
        // After a loop, or one that ended before this helper came, park.
        // Roused with none there yet: each new loop changes the generation,
        // so watch it for a while, reading only, then park.
        const bool after_loop = help_once();
        const auto idle_since = Clock::now();
        bool news = false;
        while (!news && !after_loop) {
            for (int spin = 0; spin < 64 && !news; ++spin) {
                news = generation_.load(std::memory_order_relaxed) != seen;
                if (!news) relax();
            }
            if (Clock::now() - idle_since >= linger_) break;
        }
        if (!news) {
            // A loop published meanwhile has changed the generation already,
            // and the wait returns at once.
            parked_.fetch_add(1);
            generation_.wait(seen);
            parked_.fetch_sub(1);
        }
        seen = generation_.load();
    }
}

void WorkTeam::rouse() {
    if (parked_.load() == 0) return;
    generation_.fetch_add(1);
    generation_.notify_all();
}

void WorkTeam::share(std::size_t count, const std::function<void(std::size_t, std::size_t)>& work,
                     std::size_t batch, std::size_t most_helpers) {
    start(count, work, batch, most_helpers)->finish();
}

std::unique_ptr<WorkTeam::Loop> WorkTeam::start(std::size_t count,
                                                const std::function<void(std::size_t, std::size_t)>& work,
                                                std::size_t batch, std::size_t most_helpers) {
    std::unique_ptr<Loop> loop(new Loop());
    Job& job = loop->job_;
    job.count = count;
    job.batch = std::max<std::size_t>(batch, 1);
    job.most_helpers = std::min(most_helpers, threads_.size());
    job.work = &work;
    if (job.most_helpers > 0 && count > job.batch && !stopping_.load()) {
        for (auto& candidate : slots_) {
            Job* expected = nullptr;
            if (candidate.job.compare_exchange_strong(expected, &job)) {
                loop->slot_ = &candidate;
                break;
            }
        }
    }
    if (loop->slot_) {
        generation_.fetch_add(1);
        if (parked_.load() > 0) generation_.notify_all();
    }
    return loop;
}

void WorkTeam::Loop::finish() {
    if (finished_) return;
    finished_ = true;
    drain(job_, 0);
    if (!slot_) return;
    // No helper joins from here on; wait for those in it to finish their items.
    slot_->job.store(closing());
    for (std::uint32_t users = slot_->users.load(); users != 0; users = slot_->users.load()) {
        slot_->users.wait(users);
    }
    slot_->job.store(nullptr);
}

}  // namespace veldra
