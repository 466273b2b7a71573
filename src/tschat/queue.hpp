#pragma once
// The outgoing queue of one chat socket: filled by the socket's reader (the
// echo) and by the hub (deliveries), emptied by the socket's writer, closed
// by the hub once the socket has left the registry. The writer is told of
// each change through its waker.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace tschat {

// One encoded message; a delivery shares the same bytes among its sockets.
using Msg = std::shared_ptr<const std::string>;

class SendQueue {
public:
    using Clock = std::chrono::steady_clock;

    explicit SendQueue(size_t capacity) : capacity_(capacity) {}

    // Called, outside the queue's lock, after each message queued and after
    // the close: the writer's cue to look at the queue. Must not block.
    void SetWaker(std::function<void()> waker) {
        std::lock_guard lk(mu_);
        waker_ = std::move(waker);
    }

    // Waits for room. False when the queue is closed, or its writer has ended
    // (the message is then dropped).
    bool Push(Msg m) {
        std::function<void()> wake;
        {
            std::unique_lock lk(mu_);
            room_.wait(lk, [&] { return closed_ || abandoned_ || items_.size() < capacity_; });
            if (closed_ || abandoned_) return false;
            items_.push_back(std::move(m));
            ready_.notify_one();
            wake = waker_;
        }
        if (wake) wake();
        return true;
    }

    enum class PushResult { Ok, Full, Gone };
    // Never waits.
    PushResult TryPush(Msg m) {
        std::function<void()> wake;
        {
            std::lock_guard lk(mu_);
            if (closed_ || abandoned_) return PushResult::Gone;
            if (items_.size() >= capacity_) return PushResult::Full;
            items_.push_back(std::move(m));
            ready_.notify_one();
            wake = waker_;
        }
        if (wake) wake();
        return PushResult::Ok;
    }

    // No more messages; the writer takes what is queued, then sees the close.
    void Close() {
        std::function<void()> wake;
        {
            std::lock_guard lk(mu_);
            closed_ = true;
            ready_.notify_all();
            room_.notify_all();
            wake = waker_;
        }
        if (wake) wake();
    }

    // The writer has ended: senders stop waiting and further messages are dropped.
    void Abandon() {
        std::function<void()> waker;  // released outside the lock
        std::lock_guard lk(mu_);
        abandoned_ = true;
        items_.clear();
        room_.notify_all();
        waker.swap(waker_);
    }

    enum class PopStatus { Message, Closed, Timeout };
    // The next message, waiting until `until` at the latest.
    PopStatus Pop(Msg* out, Clock::time_point until) {
        std::unique_lock lk(mu_);
        if (!ready_.wait_until(lk, until, [&] { return !items_.empty() || closed_; })) return PopStatus::Timeout;
        if (items_.empty()) return PopStatus::Closed;
        *out = std::move(items_.front());
        items_.pop_front();
        room_.notify_one();
        return PopStatus::Message;
    }

    // Every message waiting right now, without waiting for more.
    std::deque<Msg> TakeWaiting() {
        std::lock_guard lk(mu_);
        std::deque<Msg> out;
        out.swap(items_);
        room_.notify_all();
        return out;
    }

    size_t Size() const {
        std::lock_guard lk(mu_);
        return items_.size();
    }
    bool Closed() const {
        std::lock_guard lk(mu_);
        return closed_;
    }

private:
    const size_t capacity_;
    mutable std::mutex mu_;
    std::condition_variable ready_, room_;
    std::deque<Msg> items_;
    bool closed_ = false;
    bool abandoned_ = false;
    std::function<void()> waker_;
};

}  // namespace tschat
