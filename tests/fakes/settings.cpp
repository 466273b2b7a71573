/*
 * Keeps a private copy of the environment as a map and builds the settings records from it. A
 * change edits the map, reads all records again through a lookup into it and passes them to
 * app::Configure. One mutex covers the three steps, so two threads cannot hand in their records in
 * the wrong order.
 */
#include "fakes/settings.hpp"

#include <map>
#include <mutex>

#include "app/configure.hpp"

extern char** environ;

namespace testenv {

namespace {

std::mutex& settingsMu() {
    static std::mutex mu;
    return mu;
}

// Under settingsMu.
std::map<std::string, std::string, std::less<>>& values() {
    static auto* map = [] {
        // Never freed, so the map outlives the static destructors that run at exit.
        auto* m = new std::map<std::string, std::string, std::less<>>;
        for (char** e = environ; e && *e; ++e) {
            const std::string entry(*e);
            // Split at the first "=": "A=b=c" gives the key "A" and the value "b=c".
            const size_t eq = entry.find('=');
            if (eq != std::string::npos) (*m)[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        return m;
    }();
    return *map;
}

// Under settingsMu.
config::Settings readLocked() {
    const auto& map = values();
    return config::Read([&map](std::string_view key) -> std::optional<std::string> {
        auto it = map.find(key);
        if (it == map.end()) return std::nullopt;
        return it->second;
    });
}

}  // namespace

void SetSetting(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(settingsMu());
    values()[key] = value;
    app::Configure(readLocked());
}

void UnsetSetting(const std::string& key) {
    std::lock_guard<std::mutex> lock(settingsMu());
    values().erase(key);
    app::Configure(readLocked());
}

std::optional<std::string> Setting(const std::string& key) {
    std::lock_guard<std::mutex> lock(settingsMu());
    auto it = values().find(key);
    if (it == values().end()) return std::nullopt;
    return it->second;
}

config::Settings CurrentSettings() {
    std::lock_guard<std::mutex> lock(settingsMu());
    return readLocked();
}

}  // namespace testenv
