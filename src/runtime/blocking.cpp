/*
 * Detects a blocking call made on a loop thread or in a fiber, and counts it, logs it and may
 * abort on it. The trip count and the abort switch are process-wide atomics, while the set of
 * places already logged has a mutex. GuardBlocking ties them together, and the remaining functions
 * read or reset that state.
 */
#include "runtime/blocking.hpp"

#include <execinfo.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "log/log.hpp"
#include "runtime/fiber.hpp"
#include "runtime/sanitizers.hpp"

namespace runtime {

namespace {

std::atomic<std::size_t> g_trips{0};
std::atomic<bool> g_aborts{PORTAL_ASAN || PORTAL_TSAN};

// The places already logged: the call and its caller.
std::mutex g_seenMu;
// Call it with g_seenMu held. The set is never destroyed, so a trip during static destruction
// still finds it.
std::set<std::pair<std::string, const void*>>& seen() {
    static auto* places = new std::set<std::pair<std::string, const void*>>;
    return *places;
}

// The caller as the symbol table names it ("program(function+0x1f) [0x...]").
std::string nameOf(const void* caller) {
    void* frames[1] = {const_cast<void*>(caller)};
    char** names = ::backtrace_symbols(frames, 1);
    if (names == nullptr) return "an unknown caller";
    std::string name = names[0];
    // backtrace_symbols gives one allocated block, strings included, so a single free is enough
    // once the name is copied.
    std::free(names);
    return name;
}

}  // namespace

bool MayBlock() { return !fiber::InFiber() && !fiber::OnLoopThread(); }

void GuardBlocking(const char* what, const void* caller) {
    if (MayBlock()) return;
    g_trips.fetch_add(1, std::memory_order_relaxed);
    bool first = false;
    {
        // The lock covers the insertion alone, not the symbol lookup and logging.
        std::lock_guard<std::mutex> lock(g_seenMu);
        first = seen().insert({what, caller}).second;
    }
    // A trip about to abort is logged even when its place is already known.
    if (first || g_aborts.load(std::memory_order_relaxed)) {
        logging::Error(std::string("Blocking call on an I/O loop") + (fiber::InFiber() ? " (in a fiber)" : "") +
                       ": " + what + ", called from " + nameOf(caller));
    }
    if (g_aborts.load(std::memory_order_relaxed)) {
        // abort runs no destructors or exit handlers, so the line is flushed first.
        logging::Flush();
        std::abort();
    }
}

std::size_t BlockingTrips() { return g_trips.load(std::memory_order_relaxed); }

void ResetBlockingTripsForTests() {
    g_trips.store(0, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(g_seenMu);
    seen().clear();
}

bool BlockingGuardAborts() { return g_aborts.load(std::memory_order_relaxed); }

void SetBlockingGuardAbortsForTests(bool aborts) { g_aborts.store(aborts, std::memory_order_relaxed); }

}  // namespace runtime
