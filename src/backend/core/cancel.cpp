#include "backend/core/cancel.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <condition_variable>
#include <thread>
#include <vector>

namespace veldra {

struct CancellationToken::State {
    std::mutex mutex;
    bool cancelled = false;
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, std::function<void()>> callbacks;
    // While a cancel runs or releases the callbacks it took.
    bool running_callbacks = false;
    std::thread::id running_on;
    std::condition_variable callbacks_done;
    // Keeps a child's link to its parent for the child's lifetime.
    Registration parent_link;
};

void CancellationToken::Registration::reset() {
    // Let go of after the lock: this may be the state's last holder.
    const auto state = std::move(state_);
    if (!state) return;
    std::unique_lock lock(state->mutex);
    // Gone from the map while a cancel runs: that cancel has taken it, and
    // may be about to call it. What it refers to must outlive the call,
    // unless the call is this thread's own.
    if (state->callbacks.erase(id_) == 0 && state->running_callbacks &&
        state->running_on != std::this_thread::get_id()) {
        state->callbacks_done.wait(lock, [&] { return !state->running_callbacks; });
    }
}

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

CancellationToken CancellationToken::child() const {
    auto child_state = std::make_shared<State>();
    std::weak_ptr<State> weak = child_state;
    auto link = on_cancel([weak] {
        if (auto s = weak.lock()) CancellationToken(s).cancel();
    });
    {
        std::lock_guard lock(child_state->mutex);
        child_state->parent_link = std::move(link);
    }
    return CancellationToken(child_state);
}

void CancellationToken::cancel() const {
    std::map<std::uint64_t, std::function<void()>> callbacks;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled) return;
        state_->cancelled = true;
        state_->running_callbacks = true;
        state_->running_on = std::this_thread::get_id();
        callbacks.swap(state_->callbacks);
    }
    for (auto& [id, callback] : callbacks) callback();
    // What the callbacks hold is released here too, before anyone waiting
    // may tear down what it refers to.
    callbacks.clear();
    std::lock_guard lock(state_->mutex);
    state_->running_callbacks = false;
    state_->callbacks_done.notify_all();
}

void CancellationToken::wait_for_callbacks() const {
    std::unique_lock lock(state_->mutex);
    state_->callbacks_done.wait(lock, [&] { return !state_->running_callbacks; });
}

bool CancellationToken::is_cancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

CancellationToken::Registration CancellationToken::on_cancel(std::function<void()> callback) const {
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->cancelled) {
            auto id = state_->next_id++;
            state_->callbacks.emplace(id, std::move(callback));
            return Registration(state_, id);
        }
    }
    callback();
    return {};
}

asio::awaitable<void> CancellationToken::cancelled() const {
    // The cancelling thread must never hold the last reference to the
    // channel: its io_context may be gone by the time that thread lets go.
    Mailbox<> woken(co_await asio::this_coro::executor);
    auto registration = on_cancel(woken.sender());
    co_await woken.receive();
}

asio::awaitable<bool> sleep_or_cancelled(const CancellationToken& token, std::chrono::steady_clock::duration duration) {
    using namespace asio::experimental::awaitable_operators;
    if (token.is_cancelled()) co_return true;
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    auto outcome = co_await (timer.async_wait(asio::use_awaitable) || token.cancelled());
    co_return outcome.index() == 1;
}

}  // namespace veldra
