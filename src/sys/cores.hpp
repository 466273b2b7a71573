#pragma once
// How many cores this process may run on.

namespace sys {

// The CPUs in the calling thread's affinity mask (what `taskset` or a cpuset
// leaves it), or every core the machine has online where the mask cannot be
// read; at least 1. Threads sized by this do not outnumber the cores they
// share when the process is confined to some of them.
unsigned UsableCores();

}  // namespace sys
