#pragma once
// Runs code inside a fiber of the kind the server runs a request in (its
// stack as small, a guard page below it), so that a reader whose stack use
// grows with its input crashes the test or the fuzzer as it would crash the
// server, instead of passing on a thread's large stack.

#include <functional>

namespace testenv {

// Runs body to its end in a new fiber on a loop of the calling thread and
// returns once it has ended; what body throws is thrown here. body must not
// wait for anything but the loop (it runs on the calling thread alone).
void RunInFiber(const std::function<void()>& body);

}  // namespace testenv
