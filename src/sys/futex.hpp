#pragma once
// Sleeping on a 32-bit atomic word, straight through the futex system call:
// no spinning and no sched_yield before the sleep (std::atomic::wait spins and
// yields first, which under load costs more than the sleep it avoids).

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>

namespace runtime {

template <class T>
concept FutexWord = sizeof(std::atomic<T>) == sizeof(uint32_t) && std::atomic<T>::is_always_lock_free;

// Sleeps while `word` holds `expected`, at most `limit` (none when null). May
// return early (a wake, a signal, a spurious wake): callers check the word.
template <FutexWord T>
void FutexWait(std::atomic<T>& word, T expected, const timespec* limit = nullptr) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, static_cast<uint32_t>(expected),
              limit, nullptr, 0);
}

template <FutexWord T>
void FutexWait(std::atomic<T>& word, T expected, std::chrono::nanoseconds limit) {
    if (limit < limit.zero()) limit = limit.zero();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit);
    const timespec ts{static_cast<time_t>(secs.count()), static_cast<long>((limit - secs).count())};
    FutexWait(word, expected, &ts);
}

// Wakes up to `count` of the threads sleeping on `word`.
template <FutexWord T>
void FutexWake(std::atomic<T>& word, int count = INT_MAX) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

}  // namespace runtime
