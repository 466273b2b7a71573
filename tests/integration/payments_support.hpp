#pragma once
// Shared pieces of the online-payment tests: a log capture and the settings
// entries of the payment-system list.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/payment_system.hpp"
#include "fakes/fake_server.hpp"
#include "log/log.hpp"

namespace paytest {

class LogCapture {
public:
    LogCapture() {
        logging::SetTap([this](logging::Level level, const std::string& msg) {
            std::lock_guard<std::mutex> lock(mu_);
            lines_.emplace_back(level, msg);
        });
    }
    ~LogCapture() { logging::SetTap(nullptr); }
    bool Has(logging::Level level, const std::string& msg) { return Count(level, msg) > 0; }
    size_t Count(logging::Level level, const std::string& msg) {
        std::lock_guard<std::mutex> lock(mu_);
        size_t n = 0;
        for (const auto& [l, m] : lines_) n += (l == level && m == msg) ? 1 : 0;
        return n;
    }
    bool HasPrefix(logging::Level level, const std::string& prefix) {
        std::lock_guard<std::mutex> lock(mu_);
        for (const auto& [l, m] : lines_)
            if (l == level && m.rfind(prefix, 0) == 0) return true;
        return false;
    }
    // Every line, for failure messages and "never logged" checks.
    std::string All() {
        std::lock_guard<std::mutex> lock(mu_);
        std::string out;
        for (const auto& [l, m] : lines_) out += std::string(logging::LevelName(l)) + ": " + m + "\n";
        return out;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.clear();
    }

private:
    std::mutex mu_;
    std::vector<std::pair<logging::Level, std::string>> lines_;
};

// A scripted reply of a fake peer.
inline fakes::FakeServer::Reply Answer(int status, std::string body,
                                       std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    fakes::FakeServer::Reply r;
    r.status = status;
    r.body = std::move(body);
    r.delay = delay;
    return r;
}

using Items = std::vector<std::pair<std::string, std::string>>;

inline core::PaymentSystem Entry(int64_t id, int64_t group, const std::string& name, const Items& items) {
    core::PaymentSystem ps;
    ps.ID = id;
    ps.GroupID = group;
    ps.Name = name;
    int64_t n = id * 100;
    for (const auto& [key, value] : items) ps.Data.push_back({++n, id, value, key, ""});
    return ps;
}

// Items with one replaced (or added at the end).
inline Items With(Items items, const std::string& key, const std::string& value) {
    for (auto& [k, v] : items)
        if (k == key) {
            v = value;
            return items;
        }
    items.emplace_back(key, value);
    return items;
}

inline Items Without(Items items, const std::string& key) {
    std::erase_if(items, [&](const auto& kv) { return kv.first == key; });
    return items;
}

// The Sberbank entry of most tests: credentials by user name and password,
// test mode (empty), fee 2.5 %.
inline Items SberbankItems() {
    return {
        {"Enabled", "yes"},
        {"Test mode(yes,no)", ""},
        {"Token", ""},
        {"Username", "merchant-api"},
        {"Password", "p@ss word&x"},
        {"Internal currency ID", "643"},
        {"Currency code for sberbank", "643"},
        {"Language", "ru"},
        {"Return URL", "https://api.example/"},
        {"Page view", "DESKTOP"},
        {"Receipt enabled", "no"},
        {"Payment fees(Percent)", "2.5"},
        {"Payment method ID", "7"},
        {"Turn on inet after payment(1,0)", "1"},
    };
}

}  // namespace paytest
