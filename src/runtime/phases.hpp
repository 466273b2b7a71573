#pragma once
// Where a request's time goes, phase by phase, for load measurements: off
// unless the environment names a file in PORTAL_PHASES (read once, at the
// first request); then every request served in a fiber or on a worker adds
// its phases to its thread's histograms, and the process writes the table
// (count, mean, p50 and p99 of each phase, per route) to that file as it
// stops. Off, each mark below is one test of a flag that never changes.
//
// The phases of one request:
//   read       its first bytes in, until its head and body are read whole
//   line       read whole, until its handler starts (a post to the loop, a
//              place among the loop's running fibers, or a worker)
//   batch      waiting for a shared look-up's statement to start (a place in
//              the next batch, or the yield before leading one)
//   pool       waiting for a database connection
//   statement  statements run: a shared look-up's batch, or a statement alone
//   wake       a shared look-up answered, until its fiber runs again
//   work       the handler's own work: the handler's time less the above
//              (decoding, building and encoding the reply)
//   write      the handler returned, until its reply is written
//   total      first bytes in, until the reply is written

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace runtime::phases {

using Clock = std::chrono::steady_clock;

enum Phase : int { Read, Line, Batch, Pool, Statement, Wake, Work, Write, Total, kPhases };

namespace detail {
extern std::atomic<int> g_on;  // -1 not read yet, 0 off, 1 on
bool ReadSwitch();
}  // namespace detail

// Whether phases are measured (PORTAL_PHASES names a file).
inline bool On() {
    const int on = detail::g_on.load(std::memory_order_relaxed);
    return on < 0 ? detail::ReadSwitch() : on == 1;
}

// One request's phases, as it goes.
struct Record {
    Clock::time_point begun{};     // its first bytes
    Clock::time_point read{};      // read whole
    Clock::time_point started{};   // its handler began
    Clock::time_point handled{};   // its handler returned
    int64_t ns[kPhases] = {};
    int nested = 0;  // inside a shared look-up's batch: its statement is counted there
    std::string route;
};

// The record of the request whose handler the running fiber (or else the
// calling thread) runs; null when none or off.
Record* Current();
// Sets the record for the handler's run, and puts the one before back at its end.
class Scope {
public:
    explicit Scope(Record* record);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    Record* previous_;
};

// Adds the time from `from` to now to the current request's phase.
inline void Add(Phase phase, Clock::time_point from, Clock::time_point to = Clock::now()) {
    if (Record* r = Current()) r->ns[phase] += std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
}

// The route a request is counted under: its path, and the value of a
// "command" parameter (the agents' check and pay share a path).
std::string RouteOf(std::string_view target);

// The request's reply written: its phases go to the thread's histograms.
void Finish(Record& record);

// Writes the table of every thread's histograms to the file (on a stop).
void Report();

// The table itself.
std::string Table();

}  // namespace runtime::phases
