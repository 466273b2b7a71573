#pragma once
// The settings a test process runs with, kept apart from the process
// environment (which server threads must not see change): the environment as
// it was at the first call, changed by SetSetting and UnsetSetting. Each change
// reads every part's record from these settings as start-up does and hands
// them in again (app::Configure), so a test changes one value the way a
// deployment would configure it and the parts see it at their next read.

#include <optional>
#include <string>

#include "config/settings.hpp"

namespace testenv {

void SetSetting(const std::string& key, const std::string& value);
void UnsetSetting(const std::string& key);
// The value the test settings hold, nullopt when unset.
std::optional<std::string> Setting(const std::string& key);
// The records as the test settings give them now.
config::Settings CurrentSettings();

}  // namespace testenv
