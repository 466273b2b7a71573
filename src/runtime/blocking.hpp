#pragma once
// The guard of the calls that block their thread: a request to a peer (the
// HTTP client), a sync of the hold file, a channel's send, a key lock's wait
// on a condition. None of them may run on an I/O loop's thread, in a fiber or
// not: the loop's every connection would stop meanwhile. A fiber hands such
// work to a worker (fiber::RunOffLoop) or waits parked instead.
//
// Each of those calls asks GuardBlocking first. On a loop thread or in a
// fiber it logs an Error naming the call and the code that made it, once per
// such place, counts it, and, in a sanitizer build, aborts the process (so
// that the sanitizer's report shows the whole stack). Nothing in the process
// should ever trip it.

#include <cstddef>

namespace runtime {

// Called at the start of a blocking call: `what` names the call, `caller` is
// the return address of the blocking function (__builtin_return_address(0)),
// which tells its callers apart. Does nothing off the loops.
void GuardBlocking(const char* what, const void* caller);

// Whether the calling thread may block: neither a loop's thread nor a fiber.
bool MayBlock();

// The guard's trips since the start (or the last reset), every one counted.
std::size_t BlockingTrips();
void ResetBlockingTripsForTests();

// Whether a trip aborts the process: by default in a sanitizer build only.
// A test that trips the guard on purpose turns it off meanwhile.
bool BlockingGuardAborts();
void SetBlockingGuardAbortsForTests(bool aborts);

}  // namespace runtime
