/*
 * Turns the time points and durations gathered in a Record into per-route histograms and prints
 * them as a table. Scope makes a Record current for the running fiber or thread, Add charges time
 * to it, and Finish works out the remaining phases and files them in the calling thread's Store.
 * Table merges the Stores, taking g_storesMu before a Store's own mutex; Finish gets its Store
 * registered before locking it, so the two lock orders do not cross.
 */
#include "runtime/phases.hpp"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/fiber.hpp"

namespace runtime::phases {

namespace detail {
std::atomic<int> g_on{-1};
}  // namespace detail

namespace {

std::string g_file;  // written once, before g_on says on

// Log-linear buckets of nanoseconds: exact below 64, then 32 a power of two
// (about 3% wide).
constexpr int kSub = 5;
constexpr std::size_t kBuckets = (64 - kSub) * (std::size_t{1} << kSub) + 64;

// Keeps the top six bits of a larger value. For 1000 the top bit is bit 9, so shift is 4 and the
// bucket is 32 * 4 + 62 = 190, which holds 992 to 1007. The scale joins the exact part without a
// gap: 64 gives 32 + 32 = 64.
std::size_t bucketOf(uint64_t v) {
    if (v < 64) return static_cast<std::size_t>(v);
    const int shift = 63 - std::countl_zero(v) - kSub;
    return (std::size_t{1} << kSub) * static_cast<std::size_t>(shift) + static_cast<std::size_t>(v >> shift);
}

// The middle of a bucket.
double valueOf(std::size_t b) {
    if (b < 64) return static_cast<double>(b);
    // Undoes bucketOf: bucket 190 gives shift 4 and m 62, so 992 plus half the width of 16, which
    // is 1000.
    const std::size_t shift = b / (std::size_t{1} << kSub) - 1;
    const std::size_t m = b - (std::size_t{1} << kSub) * shift;
    return static_cast<double>(m << shift) + static_cast<double>(uint64_t{1} << shift) / 2;
}

struct Histogram {
    std::vector<uint32_t> counts = std::vector<uint32_t>(kBuckets);
    uint64_t n = 0;
    double sum = 0;
    void add(int64_t ns) {
        const uint64_t v = ns > 0 ? static_cast<uint64_t>(ns) : 0;
        ++counts[bucketOf(v)];
        ++n;
        sum += static_cast<double>(v);
    }
    void merge(const Histogram& o) {
        for (std::size_t i = 0; i < kBuckets; ++i) counts[i] += o.counts[i];
        n += o.n;
        sum += o.sum;
    }
    double quantile(double q) const {
        if (n == 0) return 0;
        // The rank counts from 0: the median of 4 samples has rank 1, the second smallest, and its
        // bucket is the first whose running count exceeds 1.
        const uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(n - 1));
        uint64_t seen = 0;
        for (std::size_t i = 0; i < kBuckets; ++i) {
            seen += counts[i];
            if (seen > rank) return valueOf(i);
        }
        return valueOf(kBuckets - 1);
    }
};

using Routes = std::map<std::string, std::vector<Histogram>>;

// A thread's histograms: written by the thread, read by the report.
struct Store {
    std::mutex mu;
    Routes routes;
};

std::mutex g_storesMu;
std::vector<std::shared_ptr<Store>>& stores() {
    static auto* all = new std::vector<std::shared_ptr<Store>>();
    return *all;
}

// The list shares ownership of each Store, so the counts of a thread that has ended still reach
// the table. The global lock is taken once per thread, on its first call.
Store& threadStore() {
    thread_local std::shared_ptr<Store> store = [] {
        auto s = std::make_shared<Store>();
        std::lock_guard<std::mutex> lock(g_storesMu);
        stores().push_back(s);
        return s;
    }();
    return *store;
}

thread_local Record* t_record = nullptr;  // outside a fiber

}  // namespace

bool detail::ReadSwitch() {
    static std::once_flag once;
    // Threads that arrive together wait here for the one that reads the environment, so the load
    // below cannot find -1.
    std::call_once(once, [] {
        const char* file = std::getenv("PORTAL_PHASES");
        if (file != nullptr && *file != '\0') g_file = file;
        g_on.store(g_file.empty() ? 0 : 1, std::memory_order_release);
    });
    return g_on.load(std::memory_order_acquire) == 1;
}

Record* Current() {
    if (!On()) return nullptr;
    // The fiber's slot is untyped, so the cast holds only while nothing but a Record is stored
    // there.
    return fiber::InFiber() ? static_cast<Record*>(fiber::Local()) : t_record;
}

Scope::Scope(Record* record) : previous_(Current()) {
    if (fiber::InFiber()) {
        fiber::SetLocal(record);
    } else {
        t_record = record;
    }
}

// Must run in the same fiber as the constructor, or on the same thread outside one, or the old
// record goes back to the wrong place.
Scope::~Scope() {
    if (fiber::InFiber()) {
        fiber::SetLocal(previous_);
    } else {
        t_record = previous_;
    }
}

// A target of /pay?id=3&command=check is counted as /pay?command=check; other parameters are
// dropped so that they do not split a route. The cut at 40 characters leaves 32 for the value.
std::string RouteOf(std::string_view target) {
    const std::size_t q = target.find('?');
    std::string route(target.substr(0, q));
    if (q == std::string_view::npos) return route;
    std::string_view query = target.substr(q + 1);
    for (std::size_t at = 0; at <= query.size();) {
        std::size_t end = query.find('&', at);
        if (end == std::string_view::npos) end = query.size();
        std::string_view pair = query.substr(at, end - at);
        if (pair.substr(0, 8) == "command=") return route + "?" + std::string(pair.substr(0, 40));
        at = end + 1;
    }
    return route;
}

void Finish(Record& r) {
    const Clock::time_point now = Clock::now();
    auto ns = [](Clock::time_point from, Clock::time_point to) {
        return from == Clock::time_point{} || to == Clock::time_point{}
                   ? int64_t{0}
                   : std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
    };
    if (r.started == Clock::time_point{} || r.handled == Clock::time_point{}) return;  // not a handler's
    r.ns[Read] = ns(r.begun, r.read);
    r.ns[Line] = ns(r.read, r.started);
    // The four waits come out of the handler's time: 10 ms with 2 in Pool and 5 in Statement
    // leaves 3. Should the difference fall below zero, add() counts it as 0.
    r.ns[Work] = ns(r.started, r.handled) - r.ns[Batch] - r.ns[Pool] - r.ns[Statement] - r.ns[Wake];
    r.ns[Write] = ns(r.handled, now);
    r.ns[Total] = ns(r.begun, now);
    Store& store = threadStore();
    std::lock_guard<std::mutex> lock(store.mu);
    auto& hists = store.routes[r.route];
    if (hists.empty()) hists.resize(kPhases);
    for (int p = 0; p < kPhases; ++p) hists[static_cast<std::size_t>(p)].add(r.ns[p]);
}

std::string Table() {
    Routes all;
    {
        std::lock_guard<std::mutex> lock(g_storesMu);
        for (const auto& store : stores()) {
            std::lock_guard<std::mutex> own(store->mu);
            for (const auto& [route, hists] : store->routes) {
                auto& sum = all[route];
                if (sum.empty()) sum.resize(kPhases);
                for (int p = 0; p < kPhases; ++p)
                    sum[static_cast<std::size_t>(p)].merge(hists[static_cast<std::size_t>(p)]);
            }
        }
    }
    // Must keep the order of enum Phase, which indexes both this array and the histograms.
    static const char* const kNames[kPhases] = {"read",  "line", "batch", "pool", "statement",
                                                "wake",  "work", "write", "total"};
    std::string out;
    char line[256];
    for (const auto& [route, hists] : all) {
        std::snprintf(line, sizeof line, "%s: %llu requests (microseconds)\n", route.c_str(),
                      static_cast<unsigned long long>(hists[Total].n));
        out += line;
        std::snprintf(line, sizeof line, "  %-10s %9s %9s %9s\n", "phase", "mean", "p50", "p99");
        out += line;
        for (int p = 0; p < kPhases; ++p) {
            const Histogram& h = hists[static_cast<std::size_t>(p)];
            const double mean = h.n ? h.sum / static_cast<double>(h.n) : 0;
            std::snprintf(line, sizeof line, "  %-10s %9.1f %9.1f %9.1f\n", kNames[p], mean / 1000,
                          h.quantile(0.5) / 1000, h.quantile(0.99) / 1000);
            out += line;
        }
    }
    return out;
}

void Report() {
    if (!On()) return;
    const std::string table = Table();
    if (std::FILE* f = std::fopen(g_file.c_str(), "w")) {
        std::fwrite(table.data(), 1, table.size(), f);
        std::fclose(f);
    }
}

}  // namespace runtime::phases
