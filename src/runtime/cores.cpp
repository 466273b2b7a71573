/*
 * Finds how many cores the process can use as the smaller of two limits: the CPUs in the calling
 * thread's affinity mask and the CPU quota of its control group. For the quota, the process's
 * group path is matched with the mount of its hierarchy, and each folder from the group up to that
 * mount is read, the tightest value winning. The parsing works on texts and a reader function
 * handed to it; the overload without parameters supplies the real files. No result is kept, so
 * each call looks afresh.
 */
#include "runtime/cores.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace runtime {

namespace {

// The parts are views into `text`, which must outlive them. Empty parts are kept: "a,,b" gives
// three, and an empty text gives one empty part.
std::vector<std::string_view> Split(std::string_view text, char by) {
    std::vector<std::string_view> parts;
    for (;;) {
        const size_t at = text.find(by);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// The newline that ends a cgroup file is dropped, and the rest must be a number to its last
// character: "100000\n" gives 100000, while "max", an empty text or a value too large for int64_t
// gives nothing.
std::optional<int64_t> Number(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    int64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

// mountinfo writes a space, tab, newline or backslash in a path as \ and
// three octal digits.
std::string Unescape(std::string_view field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        const auto octal = [&](size_t at, char top) { return field[at] >= '0' && field[at] <= top; };
        // The first digit stops at 3 so that the value fits a byte (\377 is 255). A backslash not
        // followed by three such digits is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1, '3') && octal(i + 2, '7') && octal(i + 3, '7')) {
            // For \040 this is 0 * 64 + 4 * 8 + 0 = 32, a space.
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// Whole items are compared, so "cpu" is found in "cpu,cpuacct" but not in "cpuset".
bool HasItem(std::string_view list, std::string_view item) {
    for (std::string_view part : Split(list, ','))
        if (part == item) return true;
    return false;
}

struct Mount {
    std::string root;   // the hierarchy's path mounted there
    std::string point;  // where it is mounted
};

// The mount of the cgroup v2 hierarchy (v1: of the one holding the cpu
// controller).
std::optional<Mount> FindMount(std::string_view mountinfo, bool v1) {
    for (std::string_view line : Split(mountinfo, '\n')) {
        const std::vector<std::string_view> f = Split(line, ' ');
        const auto dash = std::find(f.begin(), f.end(), "-");
        // The number of optional fields before the "-" varies, so the fields after it are counted
        // from there. At least six before it make f[3] and f[4] valid, and at least four from it
        // on make dash[3] valid.
        if (dash == f.end() || f.end() - dash < 4 || dash - f.begin() < 6) continue;
        const std::string_view type = dash[1];
        // A v1 mount names its controllers in the options at the end of the line, dash[3]; v2 has
        // a single hierarchy, so the type is enough.
        if (v1 ? (type == "cgroup" && HasItem(dash[3], "cpu")) : type == "cgroup2")
            return Mount{Unescape(f[3]), Unescape(f[4])};
    }
    return std::nullopt;
}

// The group's folder and its parents' up to the mount, the group's first.
std::vector<std::string> Folders(const Mount& m, std::string_view path) {
    // With root "/a", path "/a/b" and mount point "/sys/fs/cgroup", the rest is "/b", and the
    // result is "/sys/fs/cgroup/b", then "/sys/fs/cgroup".
    std::string rel(path);
    if (m.root != "/") {
        // Under the mount's root, the rest of the path; anywhere else (a
        // namespace that hides the way up), the mount itself.
        if (rel.size() >= m.root.size() && rel.compare(0, m.root.size(), m.root) == 0 &&
            (rel.size() == m.root.size() || rel[m.root.size()] == '/'))
            rel.erase(0, m.root.size());
        else
            rel.clear();
    }
    std::vector<std::string> folders;
    std::string dir = m.point;
    while (!dir.empty() && dir.back() == '/') dir.pop_back();
    const std::string top = dir;
    for (std::string_view part : Split(rel, '/')) {
        if (part.empty() || part == ".") continue;
        // A path that climbs out of the visible hierarchy cannot be followed below the mount, so
        // the mount alone is looked at.
        if (part == "..") return {top};
        dir += '/';
        dir += part;
    }
    for (;;) {
        folders.push_back(dir.empty() ? "/" : dir);
        // `dir` starts with `top` and grows by "/part", so cutting at the last slash goes up one
        // level and ends exactly at `top`.
        if (dir.size() <= top.size()) return folders;
        dir.erase(dir.rfind('/'));
    }
}

std::optional<unsigned> Cores(int64_t quota, int64_t period) {
    if (quota <= 0 || period <= 0) return std::nullopt;
    // Rounds up without adding to the quota, which could overflow: 150000 / 100000 is 1 with a
    // remainder, so 2; 50000 / 100000 gives 0 + 1 = 1. The clamp keeps the result within unsigned.
    const int64_t cores = quota / period + (quota % period != 0);
    return static_cast<unsigned>(std::clamp<int64_t>(cores, 1, 1 << 20));
}

// An absent value means no limit, so it leaves the least found so far alone.
void Tighten(std::optional<unsigned>& least, std::optional<unsigned> cores) {
    if (cores && (!least || *cores < *least)) least = cores;
}

}  // namespace

std::optional<unsigned> QuotaCores(std::string_view cgroup, std::string_view mountinfo,
                                   const std::function<std::optional<std::string>(const std::string&)>& readFile) {
    std::optional<unsigned> least;
    for (std::string_view line : Split(cgroup, '\n')) {
        // hierarchy-ID:controller-list:path; the path may itself hold ':'.
        const size_t first = line.find(':');
        if (first == std::string_view::npos) continue;
        const size_t second = line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view id = line.substr(0, first);
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string_view path = line.substr(second + 1);
        // The v2 entry reads "0::/path". Other lines count only if they list the cpu controller,
        // and where both kinds are present they tighten the same result.
        const bool v2 = id == "0" && controllers.empty();
        if (!v2 && !HasItem(controllers, "cpu")) continue;
        const std::optional<Mount> mount = FindMount(mountinfo, !v2);
        if (!mount) continue;
        // A parent's quota binds its children too, so a folder without a usable value is passed
        // over and the walk goes on upwards.
        for (const std::string& dir : Folders(*mount, path)) {
            if (v2) {
                // "max 100000", or the quota and the period in microseconds.
                const std::optional<std::string> max = readFile(dir + "/cpu.max");
                if (!max) continue;
                const std::vector<std::string_view> f = Split(*max, ' ');
                // "150000 100000\n" splits in two; the newline stays on the period, where Number
                // drops it.
                if (f.size() != 2 || f[0] == "max") continue;
                const auto quota = Number(f[0]);
                const auto period = Number(f[1]);
                if (quota && period) Tighten(least, Cores(*quota, *period));
            } else {
                const std::optional<std::string> quota = readFile(dir + "/cpu.cfs_quota_us");
                const std::optional<std::string> period = readFile(dir + "/cpu.cfs_period_us");
                if (!quota || !period) continue;
                const auto q = Number(*quota);
                const auto p = Number(*period);
                if (q && p) Tighten(least, Cores(*q, *p));  // -1: no quota
            }
        }
    }
    return least;
}

std::optional<unsigned> QuotaCores() {
    const auto read = [](const std::string& path) -> std::optional<std::string> {
        std::ifstream in(path);
        if (!in) return std::nullopt;
        std::ostringstream text;
        text << in.rdbuf();
        if (in.bad()) return std::nullopt;
        return std::move(text).str();
    };
    const std::optional<std::string> cgroup = read("/proc/self/cgroup");
    const std::optional<std::string> mountinfo = read("/proc/self/mountinfo");
    if (!cgroup || !mountinfo) return std::nullopt;
    return QuotaCores(*cgroup, *mountinfo, read);
}

unsigned AffinityCores() {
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
        // A mask that was read but counts no CPU also goes to the fallback below.
        if (got == 0) {
            if (count > 0) return static_cast<unsigned>(count);
            break;
        }
        // EINVAL tells of a mask too small for the kernel, the one failure worth another try at
        // twice the size.
        if (errno != EINVAL) break;
    }
    const unsigned n = std::thread::hardware_concurrency();
    // hardware_concurrency may return 0 when the count is unknown.
    return n == 0 ? 1 : n;
}

unsigned UsableCores() {
    const unsigned cores = AffinityCores();
    const std::optional<unsigned> quota = QuotaCores();
    // Both limits are at least 1, so the result is too: 8 CPUs with a quota of 2 give 2, and with
    // a quota of 16 they give 8.
    return quota ? std::min(cores, *quota) : cores;
}

}  // namespace runtime
