#pragma once
// The ledger of the test process: what the start-up makes and hands to online
// payments and the agents, made here once before the first test; tests hand
// it to what they call (the route table, the checkers, the agent servers) as
// the start-up does. A test that needs other options (a hold file's sync or
// write that fails or waits, a shorter pause, a billing of its own) makes
// its own with NewLedger, which is TestLedger() from then on.

#include <sys/types.h>

#include <cstddef>

#include "ledger/ledger.hpp"

namespace testenv {

// The ledger last made (by NewLedger).
ledger::Ledger& TestLedger();

// Makes a ledger with these options (the live billing, app::LiveBilling, when
// they give none); it is TestLedger() from then on. None is destroyed: a
// thread, an agent server or a queued write of a test may still use the one
// before.
ledger::Ledger& NewLedger(ledger::Ledger::Options options = {});

// A write of the hold file for a ledger's options: write, or while
// FailHoldFileWrites is on, a failure (ENOSPC), so that a test can fail the
// file between two steps of a payment.
ssize_t HoldFileWrite(int fd, const void* data, size_t size);
void FailHoldFileWrites(bool fail);

}  // namespace testenv
