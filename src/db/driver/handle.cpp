// The process-wide handle.

#include <atomic>
#include <mutex>

#include "db/driver/pool.hpp"

namespace db {

namespace {

std::mutex handleMu;
std::shared_ptr<Database> handle;                 // under handleMu
std::atomic<uint64_t> handleGeneration{1};        // changed by every SetHandle, under handleMu

// This thread's reference to the handle of a generation.
struct CachedHandle {
    uint64_t generation = 0;
    std::shared_ptr<Database> handle;
};
thread_local CachedHandle cachedHandle;

}  // namespace

const std::shared_ptr<Database>& Handle() {
    if (cachedHandle.generation != handleGeneration.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(handleMu);
        if (!handle) {
            auto pool = std::make_shared<Database::Pool>();
            pool->closed = true;
            handle = std::shared_ptr<Database>(new Database(std::move(pool)));
        }
        cachedHandle.handle = handle;
        cachedHandle.generation = handleGeneration.load(std::memory_order_relaxed);
    }
    return cachedHandle.handle;
}

std::chrono::steady_clock::time_point RequestDeadline(std::chrono::steady_clock::time_point arrival) {
    return arrival + Handle()->StatementTimeout();
}

void SetHandle(std::shared_ptr<Database> database) {
    std::shared_ptr<Database> previous;
    {
        std::lock_guard<std::mutex> lock(handleMu);
        previous = std::move(handle);
        handle = std::move(database);
        handleGeneration.fetch_add(1, std::memory_order_release);
    }
    // This thread lets go of the previous one at once; other threads at their next call.
    cachedHandle = CachedHandle{};
}

}  // namespace db
