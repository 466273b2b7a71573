#pragma once
// How many cores this process may run on.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace runtime {

// The cores the process may use: the CPUs in the calling thread's affinity
// mask (what `taskset` or a cpuset leaves it), or every core the machine has
// online where the mask cannot be read, and no more than its control group's
// CPU quota allows (a container's `--cpus`, systemd's CPUQuota=), rounded up;
// at least 1. Threads sized by this do not outnumber the cores they share
// when the process is confined to some of them or to a share of their time.
unsigned UsableCores();

// The CPUs in the calling thread's affinity mask (every core online where it
// cannot be read); at least 1.
unsigned AffinityCores();

// The whole cores the control group's CPU quota amounts to, rounded up (a
// quota of 1.5 CPUs' time gives 2), the tightest of the group's and its
// parents' up to the hierarchy's mount; nothing where no quota is set or the
// files cannot be read. Reads /proc/self/cgroup, /proc/self/mountinfo and the
// cgroup files (cgroup v2 `cpu.max`, v1 `cpu.cfs_quota_us` and
// `cpu.cfs_period_us`).
std::optional<unsigned> QuotaCores();

// The same from given texts: `cgroup` as /proc/self/cgroup reads,
// `mountinfo` as /proc/self/mountinfo reads, and `readFile` giving a file's
// text by its path (nothing where it cannot be read).
std::optional<unsigned> QuotaCores(std::string_view cgroup, std::string_view mountinfo,
                                   const std::function<std::optional<std::string>(const std::string&)>& readFile);

}  // namespace runtime
