#pragma once
// The steps every payment-agent protocol is built from: reading a request
// parameter, finding the customer by the settings' "Authorization type", the
// settings items most protocols read, the fee, the duplicate rule and the
// creation of a payment order credited at once through the core.
//
// A protocol calls them in this order: its parameter reads, then
// FindUserViaAuthType, then (for a payment) one of the two creation steps.
// The creation steps apply the duplicate rule themselves, under the lock of
// the (order name, transaction key) pair, so a payment is credited at most
// once whatever locks the caller holds. A cancellation holds the same lock
// (TransactionKeyLock) from its lookup of the order until its state write.
//
// Each step has its header: agents/params.hpp, agents/accounts.hpp,
// agents/settings.hpp and agents/orders.hpp; this one gathers them.

#include "agents/accounts.hpp"
#include "agents/orders.hpp"
#include "agents/params.hpp"
#include "agents/settings.hpp"
