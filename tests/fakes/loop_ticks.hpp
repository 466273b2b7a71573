#pragma once
// A timer that ticks on a loop until stopped: a fiber that waits parked leaves
// its loop ticking, one that blocks the loop does not.
//
//   testenv::LoopTicks ticks(loop);
//   runtime::fiber::Start(loop, [&] { ...; seen = ticks.Count(); }, [&] { ticks.Stop(); });
//   loop.run();

#include <chrono>
#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace testenv {

class LoopTicks {
public:
    explicit LoopTicks(boost::asio::io_context& loop, std::chrono::milliseconds every = std::chrono::milliseconds(5))
        : timer_(loop), every_(every) {
        Arm();
    }
    LoopTicks(const LoopTicks&) = delete;
    LoopTicks& operator=(const LoopTicks&) = delete;

    int Count() const { return count_; }
    // No further tick: the loop may run out of work and end.
    void Stop() {
        stopped_ = true;
        timer_.cancel();
    }

private:
    void Arm() {
        timer_.expires_after(every_);
        timer_.async_wait([this](const boost::system::error_code& ec) {
            if (ec || stopped_) return;
            ++count_;
            Arm();
        });
    }

    boost::asio::steady_timer timer_;
    std::chrono::milliseconds every_;
    int count_ = 0;
    bool stopped_ = false;
};

}  // namespace testenv
