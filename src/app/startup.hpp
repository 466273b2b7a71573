#pragma once

#include <memory>

#include "ledger/billing.hpp"

namespace app {

// What the ledger works with, live: the core client's post and the billing
// database's statements (the process's database handle). The start-up hands
// it to the ledger it makes; tests hand it to theirs.
std::shared_ptr<const ledger::Billing> LiveBilling();

// The process's entry point: start-up in its fixed order, then the main
// listener until it fails (exit code 1) or SIGTERM or SIGINT stops the
// process gracefully (exit code 0). Returns the exit code when start-up ends
// early.
int Main(int argc, char** argv);

}  // namespace app
