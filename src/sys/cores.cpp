#include "sys/cores.hpp"

#include <sched.h>

#include <cerrno>
#include <thread>

namespace sys {

unsigned UsableCores() {
    // The mask is sized by the machine's possible CPUs, which may be more than
    // a cpu_set_t holds: grow it until the kernel takes it.
    for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (!set) break;
        const size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        const int got = sched_getaffinity(0, size, set);
        const int count = got == 0 ? CPU_COUNT_S(size, set) : 0;
        CPU_FREE(set);
        if (got == 0) {
            if (count > 0) return static_cast<unsigned>(count);
            break;
        }
        if (errno != EINVAL) break;
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

}  // namespace sys
