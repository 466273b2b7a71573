/*
 * Keeps one process-wide timeout in milliseconds and adds it to a request's arrival to give its
 * deadline; a new timeout counts only for deadlines computed after it.
 */
#include "runtime/request_deadline.hpp"

#include <atomic>
#include <cstdint>

namespace runtime {

namespace {

std::atomic<int64_t> requestTimeoutMillis{kDefaultRequestTimeout.count()};

}  // namespace

void SetRequestTimeout(std::chrono::milliseconds timeout) {
    requestTimeoutMillis.store(timeout.count(), std::memory_order_release);
}

std::chrono::steady_clock::time_point RequestDeadline(std::chrono::steady_clock::time_point arrival) {
    return arrival + std::chrono::milliseconds(requestTimeoutMillis.load(std::memory_order_acquire));
}

}  // namespace runtime
