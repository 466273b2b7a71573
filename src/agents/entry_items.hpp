#pragma once
// The settings entries of the agent protocols and the items each one is read
// for: the list that payment_systems.json, the template of the payment
// systems this server supports, must match.

#include <string>
#include <vector>

#include "dictionary/payment_system.hpp"

namespace osmp {

// Every entry an agent protocol reads, in the order the protocols were built,
// with the items the shared steps, the protocol and the agent servers read
// from it (besides core::kEveryEntryItems).
std::vector<core::EntryItems> AgentEntryItems();

// Whether an agent protocol's handler reads the entry of that name (its first
// enabled entry of group 0) on every request; "Sberbank" is read only by its
// own agent server.
bool ReadByAgentRoute(const std::string& name);

}  // namespace osmp
