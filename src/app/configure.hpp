#pragma once
// Hands each part its settings record. Start-up calls it once, after the
// configuration file is loaded and before any part starts; tests call it with
// records of their own.

#include "config/settings.hpp"

namespace app {

void Configure(const config::Settings& settings);

}  // namespace app
