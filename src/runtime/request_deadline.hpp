#pragma once
// The deadline of a request's work: its arrival and the time the database
// gives a request's work (the process-wide database handle's statement
// timeout, handed over here whenever the handle is set).

#include <chrono>

namespace runtime {

// The time a request's work has until no handle has been set (the database's
// default statement timeout).
inline constexpr std::chrono::milliseconds kDefaultRequestTimeout = std::chrono::seconds(15);

// Sets the time from a request's arrival to its deadline (the database sets it
// with its handle).
void SetRequestTimeout(std::chrono::milliseconds timeout);

// The deadline of the work of a request that arrived then: the arrival and the
// time last set (kDefaultRequestTimeout until then).
std::chrono::steady_clock::time_point RequestDeadline(std::chrono::steady_clock::time_point arrival);

}  // namespace runtime
