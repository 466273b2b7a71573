// The cores the process may run on: the I/O loops and the warm workers are
// sized by them, so a server confined to some cores (taskset, a cpuset) starts
// no more loops than it has cores to run them.

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>
#include <vector>

#include "sys/cores.hpp"

namespace {

TEST(UsableCores, CountsTheCallingThreadsAffinity) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(sys::UsableCores(), static_cast<unsigned>(CPU_COUNT(&all)));

    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &all)) cpus.push_back(c);
    // On a thread of its own, so this one keeps its mask: one core, then two.
    std::thread([&] {
        for (size_t n = 1; n <= 2 && n <= cpus.size(); ++n) {
            cpu_set_t some;
            CPU_ZERO(&some);
            for (size_t i = 0; i < n; ++i) CPU_SET(cpus[i], &some);
            ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
            EXPECT_EQ(sys::UsableCores(), n);
        }
    }).join();
    EXPECT_EQ(sys::UsableCores(), static_cast<unsigned>(CPU_COUNT(&all)));
}

}  // namespace
