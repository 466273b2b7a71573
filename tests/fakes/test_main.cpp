// The test programs' main: they end as the server does, every log line
// written and then no exit handler or static destructor run, so nothing torn
// down at exit races the I/O loops and workers, which live as long as the
// process and may still be ending the last connections.

#include <gtest/gtest.h>

#include <cstdio>

#include "log/log.hpp"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    std::fflush(nullptr);
    logging::Exit(result);
}
