#pragma once
// The wall clock in whole seconds since the epoch.
//
// time() reads the kernel's coarse clock, which may still show the second
// before while a precise reading (the database's UNIX_TIMESTAMP(), a peer on
// this machine, system_clock) already shows the next. A time that is stored,
// or compared with one the database took, is read here, precisely.

#include <chrono>
#include <cstdint>

namespace sys {

inline int64_t UnixSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace sys
