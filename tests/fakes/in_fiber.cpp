#include "fakes/in_fiber.hpp"

#include <exception>
#include <stdexcept>

#include <boost/asio/io_context.hpp>

#include "runtime/fiber.hpp"

namespace testenv {

void RunInFiber(const std::function<void()>& body) {
    // One loop per thread, kept: a fuzzer calls this for every input.
    thread_local boost::asio::io_context loop;
    bool ran = false;
    bool ended = false;
    std::exception_ptr thrown;
    runtime::fiber::Start(
        loop,
        [&] {
            ran = true;
            try {
                body();
            } catch (...) {
                thrown = std::current_exception();  // rethrown outside the fiber, not logged there
            }
        },
        [&] { ended = true; });
    while (!ended) {
        loop.restart();
        if (loop.run_one() == 0 && !ended) throw std::logic_error("the fiber waits for what its loop will never do");
    }
    if (!ran) throw std::runtime_error("no fiber could be started");
    if (thrown) std::rethrow_exception(thrown);
}

}  // namespace testenv
