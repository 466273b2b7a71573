/*
 * Keeps a process-wide pointer to the newest ledger and a switch that makes hold-file writes fail.
 * Both are atomic, so other threads can read them while a test changes them.
 */
#include "fakes/test_ledger.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "app/startup.hpp"

namespace testenv {

namespace {

std::atomic<ledger::Ledger*> g_current{nullptr};
std::atomic<bool> g_failWrites{false};

}  // namespace

ledger::Ledger& TestLedger() {
    if (ledger::Ledger* current = g_current.load()) return *current;
    return NewLedger();
}

ledger::Ledger& NewLedger(ledger::Ledger::Options options) {
    if (!options.billing) options.billing = app::LiveBilling();
    auto* made = new ledger::Ledger(std::move(options));
    g_current.store(made);
    return *made;
}

ssize_t HoldFileWrite(int fd, const void* data, size_t size) {
    if (g_failWrites.load()) {
        // errno is set as a failing write(2) sets it, and nothing reaches the file.
        errno = ENOSPC;
        return -1;
    }
    return ::write(fd, data, size);
}

void FailHoldFileWrites(bool fail) { g_failWrites.store(fail); }

}  // namespace testenv
