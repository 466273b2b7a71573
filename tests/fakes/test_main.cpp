// The test programs' main: they make the ledger as the start-up does, and
// they end as the server does, every log line written and then no exit
// handler or static destructor run, so nothing torn down at exit races the
// I/O loops and workers, which live as long as the process and may still be
// ending the last connections.
//
// A blocking call made on an I/O loop (runtime/blocking.hpp) during the tests
// fails the run, whichever test made it, and so does a fiber that used more
// than half of its stack (in the builds that measure them, runtime/fiber.hpp).

#include <gtest/gtest.h>

#include <cstdio>

#include "fakes/test_ledger.hpp"
#include "log/log.hpp"
#include "runtime/blocking.hpp"
#include "runtime/fiber.hpp"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testenv::NewLedger();  // as the start-up makes one, before anything of payments or the agents runs
    int result = RUN_ALL_TESTS();
    if (const size_t trips = runtime::BlockingTrips(); trips > 0) {
        std::fprintf(stderr, "%zu blocking call(s) on an I/O loop: see the Error lines \"Blocking call on an I/O loop\"\n",
                     trips);
        result = 1;
    }
    if (const size_t peak = runtime::fiber::StackPeak(); peak > runtime::fiber::StackSize() / 2) {
        std::fprintf(stderr, "a fiber used %zu bytes of its %zu-byte stack, more than half: see the Error lines \"Fiber stack above half\"\n",
                     peak, runtime::fiber::StackSize());
        result = 1;
    }
    std::fflush(nullptr);
    logging::Exit(result);
}
