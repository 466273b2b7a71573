// The cores the process may run on: the I/O loops and the warm workers are
// sized by them, so a server confined to some cores (taskset, a cpuset) or to
// a share of their time (a container's CPU quota) starts no more loops than it
// has cores to run them.

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "runtime/cores.hpp"

namespace {

// Lowers an expected count to the quota this test process itself runs under, so the UsableCores
// checks hold on an unlimited host and in a limited container alike. With a quota of 2, 8 cores
// become 2 and 1 core stays 1; without a quota the count passes through. The quota comes from the
// same runtime::QuotaCores that the process uses, so these checks cover how the two limits
// combine, while the table test below covers how a quota is read.
unsigned WithQuota(unsigned cores) {
    const std::optional<unsigned> quota = runtime::QuotaCores();
    return quota ? std::min(cores, *quota) : cores;
}

TEST(UsableCores, CountsTheCallingThreadsAffinity) {
    cpu_set_t all;
    CPU_ZERO(&all);
    // Pid 0 means the calling thread, not the whole process, which is what lets the thread started
    // below narrow its own mask and leave this one alone.
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(runtime::AffinityCores(), static_cast<unsigned>(CPU_COUNT(&all)));
    EXPECT_EQ(runtime::UsableCores(), WithQuota(CPU_COUNT(&all)));

    // The allowed CPU numbers need not start at 0 or be contiguous. Under a cpuset of 4-7, a mask
    // holding just CPU 0 would be refused, so the masks below are built from this list.
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &all)) cpus.push_back(c);
    // On a thread of its own, so this one keeps its mask: one core, then two.
    std::thread([&] {
        // The second condition ends the loop after one round on a single-core machine, where
        // cpus[1] does not exist.
        for (size_t n = 1; n <= 2 && n <= cpus.size(); ++n) {
            cpu_set_t some;
            CPU_ZERO(&some);
            for (size_t i = 0; i < n; ++i) CPU_SET(cpus[i], &some);
            // A failed ASSERT returns from the lambda alone: the thread ends, the join still
            // happens and the test goes on to its last check.
            ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
            // Asked again after each change of mask, so a count remembered from an earlier call
            // would fail here.
            EXPECT_EQ(runtime::AffinityCores(), n);
            EXPECT_EQ(runtime::UsableCores(), WithQuota(n));
        }
    }).join();
    EXPECT_EQ(runtime::AffinityCores(), static_cast<unsigned>(CPU_COUNT(&all)));
}

// /proc/self/cgroup, /proc/self/mountinfo and the group's files, as a cgroup v2
// system, a v1 (or hybrid) one and a container see them.
TEST(UsableCores, QuotaOfTheControlGroupAndItsParents) {
    const std::string v2Mount = "30 24 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
    // The cpu hierarchy is mounted with /docker/ab as its root, so that prefix has to come off a
    // group's path before the mount point is put in front: /docker/ab is the mount point itself,
    // and /docker/ab/inner is the folder inner below it.
    const std::string v1Mounts =
        "25 24 0:22 / /sys/fs/cgroup rw - tmpfs tmpfs ro,mode=755\n"
        "28 25 0:24 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"
        "31 25 0:27 /docker/ab /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
        "32 25 0:28 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n";
    // The files map holds absolute paths and their contents; a path that is not in it counts as a
    // file that does not exist. An empty cores means that no limit applies.
    struct Case {
        const char* what;
        std::string cgroup;
        std::string mountinfo;
        std::map<std::string, std::string> files;
        std::optional<unsigned> cores;
    };
    // The expected count is quota divided by period, rounded up, and the smallest over the group
    // and its parents: 250000/100000 is 2.5 and gives 3, 50000/100000 gives 1 and not 0, and
    // 300000 next to 800000 gives 3. Unlimited or unreadable levels take no part.
    const std::vector<Case> cases = {
        {"v2, a container's own group as the root: 1.5 CPUs rounds up to 2",
         "0::/\n",
         v2Mount,
         {{"/sys/fs/cgroup/cpu.max", "150000 100000\n"}},
         2},
        {"v2, no quota", "0::/\n", v2Mount, {{"/sys/fs/cgroup/cpu.max", "max 100000\n"}}, std::nullopt},
        {"v2, the parent's quota is the tighter",
         "0::/system.slice/portal.service\n",
         v2Mount,
         {{"/sys/fs/cgroup/system.slice/portal.service/cpu.max", "max 100000\n"},
          {"/sys/fs/cgroup/system.slice/cpu.max", "300000 100000\n"},
          {"/sys/fs/cgroup/cpu.max", "800000 100000\n"}},
         3},
        {"v2, the group's own quota is the tighter",
         "0::/system.slice/portal.service\n",
         v2Mount,
         {{"/sys/fs/cgroup/system.slice/portal.service/cpu.max", "50000 100000\n"},
          {"/sys/fs/cgroup/system.slice/cpu.max", "300000 100000\n"}},
         1},
        {"v2, a folder outside the group's way up is not read",
         "0::/a/b\n",
         v2Mount,
         {{"/sys/fs/cgroup/a/c/cpu.max", "100000 100000\n"}, {"/sys/fs/cgroup/a/b/cpu.max", "max 100000\n"}},
         std::nullopt},
        {"v1 in a container: the group's path is the mount's root",
         "12:memory:/docker/ab\n4:cpu,cpuacct:/docker/ab\n0::/\n",
         v1Mounts,
         {{"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "400000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
         4},
        {"v1, no quota (-1)",
         "4:cpu,cpuacct:/docker/ab\n",
         v1Mounts,
         {{"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
         std::nullopt},
        {"v1, a group below the mount's root, its parent limited",
         "4:cpu,cpuacct:/docker/ab/inner\n",
         v1Mounts,
         {{"/sys/fs/cgroup/cpu,cpuacct/inner/cpu.cfs_quota_us", "-1\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/inner/cpu.cfs_period_us", "100000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "250000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
         3},
        {"a mount point with a space in it",
         "0::/\n",
         "30 24 0:26 / /run/my\\040cgroups rw - cgroup2 cgroup2 rw\n",
         {{"/run/my cgroups/cpu.max", "200000 100000\n"}},
         2},
        {"no cgroup mount", "0::/\n", "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n", {}, std::nullopt},
        {"files that do not read as numbers",
         "0::/a\n4:cpu:/\n",
         v2Mount + "31 25 0:27 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n",
         {{"/sys/fs/cgroup/a/cpu.max", "lots 100000\n"},
          {"/sys/fs/cgroup/cpu.max", "100000\n"},
          {"/sys/fs/cgroup/cpu/cpu.cfs_quota_us", "\n"},
          {"/sys/fs/cgroup/cpu/cpu.cfs_period_us", "0\n"}},
         std::nullopt},
        {"lines cut short", "0:\n:\n\n4:cpu", "30 24 0:26 / - cgroup2\n- cgroup2\n", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        // Takes the place of the file system, so the outcome depends on the row alone and not on
        // the machine's own control groups.
        const auto read = [&](const std::string& path) -> std::optional<std::string> {
            const auto it = c.files.find(path);
            if (it == c.files.end()) return std::nullopt;
            return it->second;
        };
        EXPECT_EQ(runtime::QuotaCores(c.cgroup, c.mountinfo, read), c.cores) << c.what;
    }
}

}  // namespace
