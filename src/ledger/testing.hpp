#pragma once
// What the tests that drive the ledger's machine itself reach of its
// insides: the steps (internal/steps.hpp), the tables (internal/stages.hpp),
// the hold file's words (internal/lines.hpp), the hand-over and the
// resolution against the database (internal/handover.hpp,
// internal/recovery.hpp). Included by tests only; the program's code outside
// ledger/ uses the public face (ledger.hpp, transfer.hpp, locks.hpp, and the
// life cycle in driver.hpp).

#include "ledger/internal/handover.hpp"
#include "ledger/internal/lines.hpp"
#include "ledger/internal/recovery.hpp"
#include "ledger/internal/stages.hpp"
#include "ledger/internal/steps.hpp"
