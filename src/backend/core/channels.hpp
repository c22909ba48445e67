#pragma once
// The broadcast channel that carries "state" and "clock" texts to every
// WebSocket session, and the unbounded queue that carries jobs.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "backend/core/cancel.hpp"

namespace veldra {

// Keeps the last `capacity` values; a receiver that falls further behind
// learns how many it missed and goes on from the oldest value kept.
template <class T>
class Broadcast : public std::enable_shared_from_this<Broadcast<T>> {
public:
    struct Lagged {
        std::uint64_t skipped;
    };
    using Value = std::shared_ptr<const T>;
    using Received = std::variant<Value, Lagged>;

    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<Broadcast> channel, std::uint64_t next)
            : channel_(std::move(channel)), next_(next) {}

        // None when nothing new has been sent.
        std::optional<Received> try_recv() {
            std::lock_guard lock(channel_->mutex_);
            return take_locked();
        }

        // Registers `notify` to fire on the next send; false (and nothing
        // registered) when something can be received already.
        bool arm(const std::shared_ptr<Notify>& notify) {
            std::lock_guard lock(channel_->mutex_);
            if (next_ < channel_->head_seq_ + channel_->buffer_.size()) return false;
            channel_->waiters_.push_back(notify);
            return true;
        }

        // Waits for the next value or lag report.
        asio::awaitable<Received> recv() {
            auto ex = co_await asio::this_coro::executor;
            for (;;) {
                auto notify = std::make_shared<Notify>(ex);
                {
                    std::lock_guard lock(channel_->mutex_);
                    if (auto got = take_locked()) co_return std::move(*got);
                    channel_->waiters_.push_back(notify);
                }
                co_await notify->wait();
            }
        }

    private:
        std::optional<Received> take_locked() {
            auto& ch = *channel_;
            if (next_ < ch.head_seq_) {
                Lagged lag{ch.head_seq_ - next_};
                next_ = ch.head_seq_;
                return Received(lag);
            }
            if (next_ >= ch.head_seq_ + ch.buffer_.size()) return std::nullopt;
            return Received(ch.buffer_[static_cast<std::size_t>(next_++ - ch.head_seq_)]);
        }

        std::shared_ptr<Broadcast> channel_;
        std::uint64_t next_;
    };

    static std::shared_ptr<Broadcast> create(std::size_t capacity) {
        return std::shared_ptr<Broadcast>(new Broadcast(capacity));
    }

    // Receives every value sent after this call.
    Receiver subscribe() {
        std::lock_guard lock(mutex_);
        return Receiver(this->shared_from_this(), head_seq_ + buffer_.size());
    }

    void send(T value) {
        std::vector<std::shared_ptr<Notify>> waiters;
        {
            std::lock_guard lock(mutex_);
            buffer_.push_back(std::make_shared<const T>(std::move(value)));
            if (buffer_.size() > capacity_) {
                buffer_.pop_front();
                ++head_seq_;
            }
            waiters.swap(waiters_);
        }
        for (auto& w : waiters) w->notify();
    }

private:
    explicit Broadcast(std::size_t capacity) : capacity_(capacity) {}

    std::mutex mutex_;
    std::size_t capacity_;
    std::deque<Value> buffer_;
    std::uint64_t head_seq_ = 0;
    std::vector<std::shared_ptr<Notify>> waiters_;
};

// Unbounded multi-producer queue with one async consumer; once closed,
// pushes fail and the consumer drains what is left, then sees the end.
template <class T>
class UnboundedQueue {
public:
    bool push(T value) {
        std::shared_ptr<Notify> waiter;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            items_.push_back(std::move(value));
            waiter.swap(waiter_);
        }
        if (waiter) waiter->notify();
        return true;
    }

    void close() {
        std::shared_ptr<Notify> waiter;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            waiter.swap(waiter_);
        }
        if (waiter) waiter->notify();
    }

    bool closed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    // The next item without waiting.
    std::optional<T> try_pop() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return std::nullopt;
        T value = std::move(items_.front());
        items_.pop_front();
        return value;
    }

    // Registers `notify` to fire on the next push or close; false (and
    // nothing registered) when an item or the end is there already.
    bool arm(const std::shared_ptr<Notify>& notify) {
        std::lock_guard lock(mutex_);
        if (!items_.empty() || closed_) return false;
        waiter_ = notify;
        return true;
    }

    // The next item, or none once closed and empty.
    asio::awaitable<std::optional<T>> pop() {
        auto ex = co_await asio::this_coro::executor;
        for (;;) {
            auto notify = std::make_shared<Notify>(ex);
            {
                std::lock_guard lock(mutex_);
                if (!items_.empty()) {
                    T value = std::move(items_.front());
                    items_.pop_front();
                    co_return value;
                }
                if (closed_) co_return std::nullopt;
                waiter_ = notify;
            }
            co_await notify->wait();
        }
    }

private:
    mutable std::mutex mutex_;
    std::deque<T> items_;
    bool closed_ = false;
    std::shared_ptr<Notify> waiter_;
};

}  // namespace veldra
