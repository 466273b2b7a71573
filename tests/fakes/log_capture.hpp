#pragma once
// Captures the lines the logger writes while it lives (one at a time).

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "log/log.hpp"

namespace testenv {

class LogCapture {
public:
    using Line = std::pair<logging::Level, std::string>;
    using Lines = std::vector<Line>;

    LogCapture() {
        logging::SetTap([this](logging::Level level, const std::string& msg) {
            std::lock_guard<std::mutex> lock(mu_);
            lines_.emplace_back(level, msg);
        });
    }
    ~LogCapture() { logging::SetTap(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The lines so far, forgetting them.
    Lines Take() {
        std::lock_guard<std::mutex> lock(mu_);
        return std::exchange(lines_, {});
    }
    Lines Peek() {
        std::lock_guard<std::mutex> lock(mu_);
        return lines_;
    }
    void Clear() { Take(); }

    size_t Count(logging::Level level, const std::string& text) {
        size_t n = 0;
        for (const auto& [l, m] : Peek()) n += l == level && m == text;
        return n;
    }
    // Lines of any level that begin with the prefix.
    size_t CountPrefix(const std::string& prefix) {
        size_t n = 0;
        for (const auto& [l, m] : Peek()) n += m.rfind(prefix, 0) == 0;
        return n;
    }
    bool Has(logging::Level level, const std::string& text) { return Count(level, text) > 0; }
    bool HasPrefix(logging::Level level, const std::string& prefix) { return HasLike(level, prefix, ""); }
    bool HasLike(logging::Level level, const std::string& prefix, const std::string& suffix) {
        for (const auto& [l, m] : Peek())
            if (l == level && m.size() >= prefix.size() + suffix.size() && m.rfind(prefix, 0) == 0 &&
                m.compare(m.size() - suffix.size(), suffix.size(), suffix) == 0)
                return true;
        return false;
    }
    // Every line as "level: text", one a line (failure messages, "never logged" checks).
    std::string All() {
        std::string out;
        for (const auto& [l, m] : Peek()) out += std::string(logging::LevelName(l)) + ": " + m + "\n";
        return out;
    }

private:
    std::mutex mu_;
    Lines lines_;
};

}  // namespace testenv
