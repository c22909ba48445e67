#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace veldra {

// A few threads that help a caller through a loop of independent items.
// Waking a parked thread can take a tenth of a millisecond or more, which is
// as long as a small loop takes, so a caller that knows a loop is coming
// rouses the helpers first: they look for it for `linger` before they park
// again. After a loop they park at once, leaving the machine to whatever
// comes next.
class WorkTeam {
public:
    // `on_start` runs first on each helper, e.g. to lower its priority.
    WorkTeam(std::size_t helpers, std::chrono::microseconds linger, const std::function<void()>& on_start = {});
    ~WorkTeam();
    WorkTeam(const WorkTeam&) = delete;
    WorkTeam& operator=(const WorkTeam&) = delete;

    std::size_t helpers() const { return threads_.size(); }

    // Runs work(i, worker) for every i below `count` on the calling thread
    // (worker 0) and on up to `most_helpers` helpers that are free (workers 1
    // to `most_helpers`, each number on one thread at a time), `batch` items
    // at a time, and returns once every call has returned. Busy helpers only
    // mean less help; several callers may share the team at once.
    void share(std::size_t count, const std::function<void(std::size_t item, std::size_t worker)>& work,
               std::size_t batch, std::size_t most_helpers);

    class Loop;
    // The same loop handed to the helpers now, while the caller does other
    // work, and run to its end by Loop::finish() on the caller. `work` must
    // outlive the loop, which finishes itself if let go unfinished.
    std::unique_ptr<Loop> start(std::size_t count,
                                const std::function<void(std::size_t item, std::size_t worker)>& work,
                                std::size_t batch, std::size_t most_helpers);

    // Wakes parked helpers to watch for a loop that is about to be shared.
    void rouse();

    // Lets the helpers finish and joins them; later loops run on their caller alone.
    void stop();

private:
    struct Job {
        std::atomic<std::size_t> next{0};
        std::atomic<std::size_t> joined{0};
        std::size_t count = 0;
        std::size_t batch = 1;
        std::size_t most_helpers = 0;
        const std::function<void(std::size_t, std::size_t)>* work = nullptr;
    };
    struct Slot {
        // Null when free; closing() while its caller waits for the helpers
        // still in it.
        std::atomic<Job*> job{nullptr};
        // Helpers that may be looking at the job.
        std::atomic<std::uint32_t> users{0};
    };
    static constexpr std::size_t kSlots = 4;

    // Marks a slot whose caller waits for its helpers to leave.
    static Job* closing() { return reinterpret_cast<Job*>(alignof(Job)); }
    static void drain(Job& job, std::size_t worker);
    void help();
    // Whether any loop was there to look at.
    bool help_once();

    std::chrono::microseconds linger_;
    std::array<Slot, kSlots> slots_;
    std::atomic<std::uint32_t> generation_{0};
    std::atomic<std::uint32_t> parked_{0};
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> threads_;
};

class WorkTeam::Loop {
public:
    ~Loop() { finish(); }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // Runs the items no helper has taken on the calling thread (worker 0)
    // and returns once every call has returned.
    void finish();

private:
    friend class WorkTeam;
    Loop() = default;

    Job job_;
    Slot* slot_ = nullptr;
    bool finished_ = false;
};

}  // namespace veldra
