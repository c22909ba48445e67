// The cancellation token and channels under a multi-threaded pool.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "backend/core/cancel.hpp"
#include "backend/core/channels.hpp"

namespace veldra {
namespace {

using namespace std::chrono_literals;

// Runs a coroutine on a strand of a 4-thread pool and returns its result.
template <class T>
T run_on_pool(std::function<asio::awaitable<T>()> body) {
    // Sets a concurrency hint of 4 to match the four threads that run the context.
    asio::io_context io(4);
    // The work guard keeps the threads' run() calls from returning while there is no work yet,
    // before co_spawn posts any.
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
    // The strand keeps the coroutine's steps from running at the same time, even though four
    // threads serve the context.
    auto result = asio::co_spawn(asio::make_strand(io), body(), asio::use_future);
    result.wait();
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
    // get rethrows any exception the coroutine ended with.
    return result.get();
}

// Cancelling reaches a token's children and grandchildren, but not its parent or siblings, until
// the parent itself is cancelled.
TEST(CancellationToken, ChildrenFollowTheirParentButNotTheOtherWay) {
    CancellationToken parent;
    auto child = parent.child();
    auto grandchild = child.child();
    auto sibling = parent.child();
    child.cancel();
    EXPECT_TRUE(child.is_cancelled());
    EXPECT_TRUE(grandchild.is_cancelled());
    EXPECT_FALSE(parent.is_cancelled());
    EXPECT_FALSE(sibling.is_cancelled());
    parent.cancel();
    EXPECT_TRUE(sibling.is_cancelled());
}

// A second cancel runs nothing again. A registration destroyed before the cancel never fires.
// Registering on a token that is already cancelled runs the callback at once, which takes `fired`
// to 2.
TEST(CancellationToken, CallbacksRunOnceAndRegistrationsUnregister) {
    CancellationToken token;
    int fired = 0, dropped = 0;
    auto keep = token.on_cancel([&] { ++fired; });
    { auto gone = token.on_cancel([&] { ++dropped; }); }
    token.cancel();
    token.cancel();
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(dropped, 0);
    auto late = token.on_cancel([&] { ++fired; });
    EXPECT_EQ(fired, 2);
}

// A callback may refer to what its registrant frees once the registration is
// gone: letting go must wait for a cancel already running it elsewhere.
TEST(CancellationToken, LettingGoWaitsForACallbackRunningOnAnotherThread) {
    CancellationToken token;
    std::promise<void> first_running, let_first_end;
    auto first = token.on_cancel([&] {
        first_running.set_value();
        let_first_end.get_future().wait();
    });
    std::atomic<bool> second_ran = false;
    auto second = token.on_cancel([&] { second_ran = true; });

    // The cancel runs on its own thread and blocks inside the first callback until `let_first_end`
    // is set.
    std::thread canceller([&] { token.cancel(); });
    first_running.get_future().wait();
    // The cancel has taken both callbacks and runs the first.
    std::atomic<bool> let_go = false;
    bool ran_before_let_go = false;
    std::thread registrant([&] {
        // Resetting `second` must block until the running cancel has finished with the callbacks;
        // `second_ran` shows its callback ran before the reset returned.
        second.reset();
        ran_before_let_go = second_ran;
        let_go = true;
    });
    // The pause gives the registrant time to finish if the reset did not wait; `let_go` still
    // false shows that it is blocked.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(let_go);
    let_first_end.set_value();
    registrant.join();
    canceller.join();
    EXPECT_TRUE(ran_before_let_go);
}

// On the cancelling thread itself there is nothing to wait for.
TEST(CancellationToken, ACallbackMayLetGoOfRegistrationsOnItsOwnThread) {
    CancellationToken token;
    CancellationToken::Registration later;
    int ran = 0;
    // Both callbacks run, whatever order they run in, and the reset made inside the cancel on this
    // thread returns without blocking.
    auto first = token.on_cancel([&] {
        ++ran;
        later.reset();
    });
    later = token.on_cancel([&] { ++ran; });
    token.cancel();
    EXPECT_EQ(ran, 2);
}

TEST(CancellationToken, SleepEndsEarlyOnCancelFromAnotherThread) {
    CancellationToken token;
    // The thread's copy of the token cancels the one awaited here, so copies share one
    // cancellation state.
    std::thread canceller([token] {
        std::this_thread::sleep_for(50ms);
        token.cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    // sleep_or_cancelled gives true when cancelled; returning well under 5 s shows the 10 s sleep
    // was cut short.
    bool cancelled = run_on_pool<bool>([&]() -> asio::awaitable<bool> { co_return co_await sleep_or_cancelled(token, 10s); });
    canceller.join();
    EXPECT_TRUE(cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    CancellationToken idle;
    // A token nobody cancels lets the 10 ms sleep run out and gives false.
    EXPECT_FALSE(run_on_pool<bool>([&]() -> asio::awaitable<bool> { co_return co_await sleep_or_cancelled(idle, 10ms); }));
}

TEST(Broadcast, ReceiversSeeValuesInOrderAndLearnWhenTheyLag) {
    // Holds at most 3 values. "lost" reaches nobody, and of 0 to 4 only 2, 3 and 4 remain, so the
    // receiver first gets a Lagged record with skipped 2.
    auto channel = Broadcast<std::string>::create(3);
    channel->send("lost");  // nobody subscribed yet
    auto rx = channel->subscribe();
    for (int i = 0; i < 5; ++i) channel->send(std::to_string(i));
    auto first = rx.try_recv();
    ASSERT_TRUE(first);
    ASSERT_TRUE(std::holds_alternative<Broadcast<std::string>::Lagged>(*first));
    EXPECT_EQ(std::get<Broadcast<std::string>::Lagged>(*first).skipped, 2u);
    for (const char* expected : {"2", "3", "4"}) {
        auto got = rx.try_recv();
        ASSERT_TRUE(got && std::holds_alternative<Broadcast<std::string>::Value>(*got));
        EXPECT_EQ(*std::get<Broadcast<std::string>::Value>(*got), expected);
    }
    EXPECT_FALSE(rx.try_recv());
}

// A value is kept only while some receiver has yet to take it. With no receivers none of the 300
// sends are kept, and dropping the slow receiver frees what it had left.
TEST(Broadcast, KeepsOnlyWhatSomeReceiverHasStillToTake) {
    auto channel = Broadcast<std::string>::create(256);
    for (int i = 0; i < 300; ++i) channel->send(std::string(1000, 'x'));
    EXPECT_EQ(channel->kept_values(), 0u) << "nobody listens";

    auto fast = channel->subscribe();
    std::optional<Broadcast<std::string>::Receiver> slow = channel->subscribe();
    channel->send("a");
    channel->send("b");
    EXPECT_EQ(channel->kept_values(), 2u);
    while (fast.try_recv()) {
    }
    EXPECT_EQ(channel->kept_values(), 2u) << "the slow receiver has not taken them";
    ASSERT_TRUE(slow->try_recv());
    EXPECT_EQ(channel->kept_values(), 1u);
    slow.reset();
    EXPECT_EQ(channel->kept_values(), 0u) << "a receiver that leaves needs nothing";
}

TEST(Broadcast, AnUnreadBacklogIsBoundedInBytesAndReportedAsLag) {
    // Also sets a 100-byte bound. Three 60-byte values would be 180 bytes, so only the last one
    // (60 bytes) is kept and 2 are reported as skipped.
    auto channel = Broadcast<std::string>::create(256, 100);
    auto rx = channel->subscribe();
    for (char c : std::string("abc")) channel->send(std::string(60, c));
    EXPECT_EQ(channel->kept_values(), 1u);
    EXPECT_EQ(channel->kept_bytes(), 60u);
    auto first = rx.try_recv();
    ASSERT_TRUE(first && std::holds_alternative<Broadcast<std::string>::Lagged>(*first));
    EXPECT_EQ(std::get<Broadcast<std::string>::Lagged>(*first).skipped, 2u);
    auto last = rx.try_recv();
    ASSERT_TRUE(last && std::holds_alternative<Broadcast<std::string>::Value>(*last));
    EXPECT_EQ(*std::get<Broadcast<std::string>::Value>(*last), std::string(60, 'c'));

    // A value larger than the bound on its own still reaches the receiver.
    channel->send(std::string(500, 'z'));
    auto big = rx.try_recv();
    ASSERT_TRUE(big && std::holds_alternative<Broadcast<std::string>::Value>(*big));
    EXPECT_EQ(std::get<Broadcast<std::string>::Value>(*big)->size(), 500u);
}

TEST(Broadcast, ArmingAgainReplacesTheEarlierWaiter) {
    asio::io_context io;
    auto channel = Broadcast<std::string>::create(256);
    auto rx = channel->subscribe();
    auto first = std::make_shared<Notify>(io.get_executor());
    ASSERT_TRUE(rx.arm(first));
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(rx.arm(std::make_shared<Notify>(io.get_executor())));
    // After 1000 more arms, `first` is held only by the test, so each arm releases the waiter set
    // by the arm before it.
    EXPECT_EQ(first.use_count(), 1) << "an armed waiter is held until the next send, once";
}

// recv suspends on the pool until the send made 20 ms later on another thread wakes it.
TEST(Broadcast, AsyncReceiveWakesOnSendFromAnotherThread) {
    auto channel = Broadcast<std::string>::create(256);
    auto rx = channel->subscribe();
    std::thread sender([channel] {
        std::this_thread::sleep_for(20ms);
        channel->send("state");
    });
    auto got = run_on_pool<std::string>([&]() -> asio::awaitable<std::string> {
        auto r = co_await rx.recv();
        co_return *std::get<Broadcast<std::string>::Value>(r);
    });
    sender.join();
    EXPECT_EQ(got, "state");
}

TEST(UnboundedQueue, DeliversEveryItemInOrderAcrossThreads) {
    auto queue = std::make_shared<UnboundedQueue<int>>();
    std::thread producer([queue] {
        for (int i = 0; i < 1000; ++i) queue->push(i);
    });
    // Returns -1 on an item out of order or an early end; otherwise the sum of 0 to 999, which is
    // 499500.
    auto sum = run_on_pool<long>([&]() -> asio::awaitable<long> {
        long total = 0;
        for (int expected = 0; expected < 1000; ++expected) {
            auto v = co_await queue->pop();
            if (!v || *v != expected) co_return -1;
            total += *v;
        }
        co_return total;
    });
    producer.join();
    EXPECT_EQ(sum, 999L * 1000 / 2);
}

// After close, push returns false, and pop still gives the item pushed before, then ends with
// nothing.
TEST(UnboundedQueue, ClosingRefusesPushesAndEndsAfterTheLastItem) {
    auto queue = std::make_shared<UnboundedQueue<int>>();
    EXPECT_TRUE(queue->push(1));
    queue->close();
    EXPECT_FALSE(queue->push(2));
    auto got = run_on_pool<std::vector<int>>([&]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> items;
        while (auto v = co_await queue->pop()) items.push_back(*v);
        co_return items;
    });
    EXPECT_EQ(got, std::vector<int>{1});
}

}  // namespace
}  // namespace veldra
