#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "backend/util/work_team.hpp"

namespace veldra {
namespace {

using namespace std::chrono_literals;

// Runs one loop and checks that every item ran once, that worker numbers
// stay within the bound, and that no number ran on two threads at once.
struct LoopCheck {
    explicit LoopCheck(std::size_t count, std::size_t workers) : runs(count), busy(workers + 1) {}

    // Each item first waits `pause`, so that parked helpers have time to
    // wake and join.
    std::function<void(std::size_t, std::size_t)> work(std::size_t most_helpers,
                                                       std::chrono::microseconds pause = 0us) {
        return [this, most_helpers, pause](std::size_t item, std::size_t worker) {
            if (pause > 0us) std::this_thread::sleep_for(pause);
            if (worker > most_helpers) {
                ++out_of_range;
                return;
            }
            if (busy[worker].fetch_add(1) != 0) ++overlapped;
            if (worker != 0) ++helped;
            ++runs[item];
            busy[worker].fetch_sub(1);
        };
    }

    void expect_each_once() const {
        for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << "item " << i;
        EXPECT_EQ(out_of_range.load(), 0);
        EXPECT_EQ(overlapped.load(), 0);
    }

    std::vector<std::atomic<int>> runs;
    std::vector<std::atomic<int>> busy;
    std::atomic<int> out_of_range{0};
    std::atomic<int> overlapped{0};
    std::atomic<int> helped{0};
};

TEST(WorkTeam, RunsEveryItemOnceWithinTheWorkerBound) {
    struct Case {
        std::size_t helpers, count, batch, most_helpers;
    };
    const Case cases[] = {
        {4, 0, 1, 4},     // nothing to do
        {4, 1, 8, 4},     // less than a batch: the caller alone
        {4, 1000, 1, 4},  // all helpers
        {4, 1000, 7, 2},  // fewer than the team
        {4, 1000, 3, 9},  // more than the team
        {4, 500, 1, 0},   // no help wanted
        {0, 100, 1, 4},   // a team without helpers
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "helpers " << c.helpers << " count " << c.count << " batch " << c.batch
                                        << " most " << c.most_helpers);
        WorkTeam team(c.helpers, 1ms);
        for (int round = 0; round < 20; ++round) {
            LoopCheck check(c.count, std::max(c.helpers, c.most_helpers));
            const auto work = check.work(std::min(c.most_helpers, c.helpers));
            team.share(c.count, work, c.batch, c.most_helpers);
            check.expect_each_once();
            if (c.most_helpers == 0 || c.helpers == 0) EXPECT_EQ(check.helped.load(), 0);
        }
    }
}

TEST(WorkTeam, HelpersJoinALongLoop) {
    WorkTeam team(3, 0ms);
    LoopCheck check(64, 3);
    const auto work = check.work(3, 1ms);
    team.share(64, work, 1, 3);
    check.expect_each_once();
    EXPECT_GT(check.helped.load(), 0);
}

// A started loop runs on the helpers while its caller is busy elsewhere;
// finish, or letting it go, runs what is left and waits for the rest.
TEST(WorkTeam, StartedLoopsRunWhileTheCallerWorksAndEndWhenFinished) {
    WorkTeam team(3, 0ms);
    for (const bool let_go : {false, true}) {
        SCOPED_TRACE(let_go ? "let go" : "finished");
        LoopCheck check(60, 3);
        const auto work = check.work(3, 200us);
        {
            auto loop = team.start(60, work, 1, 3);
            // The caller takes no item until it finishes.
            const auto until = std::chrono::steady_clock::now() + 5s;
            while (check.helped.load() == 0 && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(100us);
            }
            EXPECT_GT(check.helped.load(), 0);
            if (!let_go) loop->finish();
            if (!let_go) loop->finish();  // a second finish is harmless
        }
        check.expect_each_once();
    }
}

TEST(WorkTeam, SeveralCallersShareTheTeamAtOnce) {
    WorkTeam team(4, 2ms);
    constexpr int kCallers = 8;  // more than the team has slots for
    std::atomic<int> failures{0};
    std::vector<std::thread> callers;
    for (int k = 0; k < kCallers; ++k) {
        callers.emplace_back([&] {
            for (int round = 0; round < 50; ++round) {
                std::vector<std::atomic<int>> runs(300);
                std::vector<std::atomic<int>> busy(4);
                const std::function<void(std::size_t, std::size_t)> work = [&](std::size_t item, std::size_t worker) {
                    if (worker > 3 || busy[worker].fetch_add(1) != 0) ++failures;
                    ++runs[item];
                    if (worker <= 3) busy[worker].fetch_sub(1);
                };
                team.share(runs.size(), work, 2, 3);
                for (auto& r : runs) {
                    if (r.load() != 1) ++failures;
                }
            }
        });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST(WorkTeam, StoppedTeamRunsOnTheCallerAlone) {
    WorkTeam team(2, 1ms);
    team.stop();
    team.stop();  // a second stop is harmless
    LoopCheck check(100, 2);
    const auto work = check.work(2);
    team.share(100, work, 1, 2);
    check.expect_each_once();
    EXPECT_EQ(check.helped.load(), 0);
}

TEST(WorkTeam, ParkedHelpersWakeForTheNextLoop) {
    WorkTeam team(2, 1ms);
    for (int round = 0; round < 6; ++round) {
        // Long enough apart that every helper has parked.
        std::this_thread::sleep_for(5ms);
        // Roused for a loop that comes soon, or later than they watch for it.
        if (round % 3 == 1) team.rouse();
        if (round % 3 == 2) {
            team.rouse();
            std::this_thread::sleep_for(5ms);
        }
        LoopCheck check(40, 2);
        const auto work = check.work(2, 500us);
        team.share(40, work, 1, 2);
        check.expect_each_once();
        EXPECT_GT(check.helped.load(), 0) << "round " << round;
    }
}

}  // namespace
}  // namespace veldra
