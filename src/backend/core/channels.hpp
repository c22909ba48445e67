#pragma once
// The broadcast channel that carries "state" and "clock" texts to every
// WebSocket session, and the unbounded queue that carries jobs.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "backend/core/cancel.hpp"

namespace veldra {

// Carries each value to every receiver subscribed when it was sent. Values
// are kept only until every receiver has taken them, and at most the last
// `capacity` values and `byte_capacity` bytes of them (the newest is always
// kept); a receiver that falls further behind learns how many it missed and
// goes on from the oldest value kept. Nothing is kept while nobody listens.
template <class T>
class Broadcast : public std::enable_shared_from_this<Broadcast<T>> {
    // A receiver's place; its address stays put while the receiver moves.
    struct Cursor {
        std::uint64_t next;
        std::shared_ptr<Notify> waiter;
    };

public:
    struct Lagged {
        std::uint64_t skipped;
    };
    using Value = std::shared_ptr<const T>;
    using Received = std::variant<Value, Lagged>;

    class Receiver {
    public:
        Receiver(std::shared_ptr<Broadcast> channel, std::unique_ptr<Cursor> cursor)
            : channel_(std::move(channel)), cursor_(std::move(cursor)) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& other) noexcept {
            release();
            channel_ = std::move(other.channel_);
            cursor_ = std::move(other.cursor_);
            return *this;
        }
        ~Receiver() { release(); }

        // None when nothing new has been sent.
        std::optional<Received> try_recv() {
            std::lock_guard lock(channel_->mutex_);
            return take_locked();
        }

        // Registers `notify` to fire on the next send, in place of any
        // earlier one; false (and nothing registered) when something can be
        // received already.
        bool arm(const std::shared_ptr<Notify>& notify) {
            std::lock_guard lock(channel_->mutex_);
            if (cursor_->next < channel_->end_seq()) return false;
            cursor_->waiter = notify;
            return true;
        }

        // Waits for the next value or lag report.
        asio::awaitable<Received> recv() {
            auto notify = std::make_shared<Notify>(co_await asio::this_coro::executor);
            for (;;) {
                if (auto got = try_recv()) co_return std::move(*got);
                if (arm(notify)) co_await notify->wait();
            }
        }

    private:
        std::optional<Received> take_locked() {
            auto& ch = *channel_;
            auto& next = cursor_->next;
            if (next < ch.head_seq_) {
                Lagged lag{ch.head_seq_ - next};
                next = ch.head_seq_;
                return Received(lag);
            }
            if (next >= ch.end_seq()) return std::nullopt;
            Received got(ch.buffer_[static_cast<std::size_t>(next++ - ch.head_seq_)]);
            ch.drop_taken_locked();
            return got;
        }

        void release() {
            if (!cursor_) return;
            std::lock_guard lock(channel_->mutex_);
            std::erase(channel_->cursors_, cursor_.get());
            channel_->drop_taken_locked();
            cursor_.reset();
        }

        std::shared_ptr<Broadcast> channel_;
        std::unique_ptr<Cursor> cursor_;
    };

    static std::shared_ptr<Broadcast> create(std::size_t capacity,
                                             std::size_t byte_capacity = std::numeric_limits<std::size_t>::max()) {
        return std::shared_ptr<Broadcast>(new Broadcast(capacity, byte_capacity));
    }

    // Receives every value sent after this call.
    Receiver subscribe() {
        std::lock_guard lock(mutex_);
        auto cursor = std::make_unique<Cursor>(Cursor{end_seq(), nullptr});
        cursors_.push_back(cursor.get());
        return Receiver(this->shared_from_this(), std::move(cursor));
    }

    void send(T value) { send(std::make_shared<const T>(std::move(value))); }

    // A value others may hold too: every receiver gets the same one.
    void send(Value value) {
        std::vector<std::shared_ptr<Notify>> waiters;
        {
            std::lock_guard lock(mutex_);
            if (cursors_.empty() || !value) return;
            bytes_ += weight(*value);
            buffer_.push_back(std::move(value));
            while (buffer_.size() > capacity_ || (bytes_ > byte_capacity_ && buffer_.size() > 1)) pop_front_locked();
            for (auto* cursor : cursors_) {
                if (cursor->waiter) waiters.push_back(std::move(cursor->waiter));
                cursor->waiter.reset();
            }
        }
        for (auto& w : waiters) w->notify();
    }

    // What is kept now, for checks.
    std::size_t kept_values() const {
        std::lock_guard lock(mutex_);
        return buffer_.size();
    }
    std::size_t kept_bytes() const {
        std::lock_guard lock(mutex_);
        return bytes_;
    }

private:
    Broadcast(std::size_t capacity, std::size_t byte_capacity) : capacity_(capacity), byte_capacity_(byte_capacity) {}

    static std::size_t weight(const T& value) {
        if constexpr (requires { value.size(); }) {
            return value.size();
        } else {
            return sizeof(T);
        }
    }

    std::uint64_t end_seq() const { return head_seq_ + buffer_.size(); }

    void pop_front_locked() {
        bytes_ -= weight(*buffer_.front());
        buffer_.pop_front();
        ++head_seq_;
    }

    // Values every receiver has taken are not needed any more.
    void drop_taken_locked() {
        std::uint64_t oldest_needed = end_seq();
        for (const auto* cursor : cursors_) oldest_needed = std::min(oldest_needed, cursor->next);
        while (head_seq_ < oldest_needed) pop_front_locked();
    }

    mutable std::mutex mutex_;
    std::size_t capacity_;
    std::size_t byte_capacity_;
    std::deque<Value> buffer_;
    std::size_t bytes_ = 0;
    std::uint64_t head_seq_ = 0;
    std::vector<Cursor*> cursors_;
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
