/*
 * Builds a fixed set of io_contexts on the first call of NextLoop, starts one detached thread for
 * each, and hands the contexts out in rotation. The vectors are filled before the first thread
 * starts and do not change afterwards, so callers index them without a lock; the atomic counter is
 * all they modify.
 */
#include "runtime/loop.hpp"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "log/log.hpp"
#include "runtime/cores.hpp"
#include "runtime/fiber.hpp"

namespace runtime {

namespace asio = boost::asio;

namespace {

class Loops {
public:
    static Loops& Get() {
        // Lives as long as the process, as do its threads.
        static Loops* loops = new Loops();
        return *loops;
    }
    asio::io_context& Next() { return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()]; }

private:
    using Guard = asio::executor_work_guard<asio::io_context::executor_type>;

    Loops() {
        const unsigned cores = UsableCores();
        for (unsigned i = 0; i < cores; ++i) {
            contexts_.push_back(std::make_unique<asio::io_context>(1));
            // Without a guard, run() would return as soon as its context had no work, and the
            // thread would end before the first connection.
            guards_.emplace_back(contexts_.back()->get_executor());
        }
        for (auto& ctx : contexts_) {
            std::thread([ctx = ctx.get()] {
                logging::PrepareThread("io loop");
                fiber::MarkLoopThread();
                for (;;) {
                    // An exception from a handler leaves run() but does not stop the context, so
                    // run() can be called again without restart().
                    try {
                        ctx->run();
                        return;
                    } catch (const std::exception& e) {
                        logging::Error(std::string("http: I/O thread: ") + e.what());
                    } catch (...) {
                        logging::Error("http: I/O thread: unknown exception");
                    }
                }
            }).detach();
        }
    }

    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<Guard> guards_;
    std::atomic<size_t> next_{0};
};

}  // namespace

asio::io_context& NextLoop() { return Loops::Get().Next(); }

}  // namespace runtime
