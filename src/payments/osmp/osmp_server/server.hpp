#pragma once
// The agent servers: extra listeners for payment agents, following the
// payment-system settings that the core client hands over on a channel.

#include <memory>

#include "core/client.hpp"

namespace osmp_server {

// Creates the unbuffered channel for payment-system lists and starts the task
// that receives each list and applies it to the agent servers; returns the channel.
std::shared_ptr<core::SettingsChannel> Init();

// The list most recently received (copy).
core::PaymentSystems LastReceived();

}  // namespace osmp_server
