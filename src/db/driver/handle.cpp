// The process-wide handle.

#include <atomic>
#include <mutex>

#include "db/driver/pool.hpp"
#include "runtime/request_deadline.hpp"

namespace db {

namespace {

// Without a handle, a request's work has the time a handle opened with the
// default options would give it.
static_assert(kDefaultStatementTimeout == runtime::kDefaultRequestTimeout);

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

void SetHandle(std::shared_ptr<Database> database) {
    std::shared_ptr<Database> previous;
    {
        std::lock_guard<std::mutex> lock(handleMu);
        previous = std::move(handle);
        handle = std::move(database);
        runtime::SetRequestTimeout(handle ? handle->StatementTimeout() : kDefaultStatementTimeout);
        handleGeneration.fetch_add(1, std::memory_order_release);
    }
    // This thread lets go of the previous one at once; other threads at their next call.
    cachedHandle = CachedHandle{};
}

}  // namespace db
