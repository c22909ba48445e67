#pragma once
// Cancellation tokens with child tokens, and the small waiting primitives the
// backend's tasks are built from. Tasks run on strands, so an awaitable here
// is always resumed on the strand that started it.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

namespace veldra {

namespace asio = boost::asio;

// A wake-up that keeps one pending permit, safe to fire from any thread.
class Notify {
public:
    explicit Notify(asio::any_io_executor ex) : channel_(std::move(ex), 1) {}
    void notify() { channel_.try_send(boost::system::error_code{}); }
    asio::awaitable<void> wait() { co_await channel_.async_receive(asio::use_awaitable); }

private:
    asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

// A channel owned by the awaiting frame and fed from other threads through a
// link the frame cuts when it ends. The sending side (the spawner thread, a
// cancelling thread) never holds the last reference to the channel, whose
// io_context may be gone by the time that side lets go of its callback.
template <class... Args>
class Mailbox {
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Args...)>;
    struct Link {
        Channel* channel;
        std::mutex mutex;
    };

public:
    // Holds up to `capacity` messages not yet received.
    explicit Mailbox(const asio::any_io_executor& ex, std::size_t capacity = 1)
        : channel_(ex, capacity), link_(std::make_shared<Link>(&channel_)) {}
    Mailbox(const Mailbox&) = delete;
    Mailbox& operator=(const Mailbox&) = delete;
    ~Mailbox() {
        std::lock_guard lock(link_->mutex);
        link_->channel = nullptr;
    }

    // Callable from any thread; does nothing once the mailbox is gone.
    std::function<void(Args...)> sender() const {
        return [link = link_](Args... args) {
            std::lock_guard lock(link->mutex);
            if (link->channel) link->channel->try_send(boost::system::error_code{}, std::move(args)...);
        };
    }

    auto receive() { return channel_.async_receive(asio::use_awaitable); }

private:
    Channel channel_;
    std::shared_ptr<Link> link_;
};

class CancellationToken {
    struct State;

public:
    // Unregisters its callback when destroyed.
    class Registration {
    public:
        Registration() = default;
        Registration(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
        Registration(Registration&&) noexcept = default;
        Registration& operator=(Registration&& other) noexcept {
            reset();
            state_ = std::move(other.state_);
            id_ = other.id_;
            return *this;
        }
        ~Registration() { reset(); }
        void reset();

    private:
        std::shared_ptr<State> state_;
        std::uint64_t id_ = 0;
    };

    CancellationToken();

    // A token cancelled with this one, but cancellable on its own.
    CancellationToken child() const;

    void cancel() const;
    bool is_cancelled() const;

    // Returns once a cancel running on another thread has run its callbacks
    // and let go of them. Whoever destroys an io_context those callbacks
    // reach (a wake-up's channel) waits here first.
    void wait_for_callbacks() const;

    // Runs `callback` once on cancellation (at once, inline, when already cancelled).
    [[nodiscard]] Registration on_cancel(std::function<void()> callback) const;

    // Completes once the token is cancelled.
    asio::awaitable<void> cancelled() const;

private:
    explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// Waits for `duration`; returns true when the token was cancelled first.
asio::awaitable<bool> sleep_or_cancelled(const CancellationToken& token, std::chrono::steady_clock::duration duration);

}  // namespace veldra
