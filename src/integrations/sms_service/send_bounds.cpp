/*
 * Counts the SMS let through in two sliding windows, each a queue in time order paired with a map
 * of counts per key. Take and HeldNow first drop what has expired and then read, all under one
 * lock. A queue and its map must change together, because a key's count is the number of its
 * entries in the queue.
 */
#include "integrations/sms_service/send_bounds.hpp"

namespace sms_service {

namespace {

using namespace std::chrono_literals;

constexpr auto kHour = std::chrono::duration_cast<SendBounds::Clock::duration>(1h);
constexpr auto kMinute = std::chrono::duration_cast<SendBounds::Clock::duration>(1min);

}  // namespace

void SendBounds::SetLimits(const Limits& limits) {
    std::lock_guard<std::mutex> lock(mu_);
    limits_ = limits;
}

SendBounds::Limits SendBounds::CurrentLimits() const {
    std::lock_guard<std::mutex> lock(mu_);
    return limits_;
}

void SendBounds::forget(std::deque<Sent>& window, Counts& counts, Clock::time_point now, Clock::duration span) {
    // The front is the oldest, so the loop stops at the first entry still young enough. With >=,
    // an SMS of 10:00:00 stops counting at 11:00:00 exactly.
    while (!window.empty() && now - window.front().at >= span) {
        auto it = counts.find(window.front().key);
        // Erasing a count that reaches zero keeps the map from growing with each key ever seen.
        if (it != counts.end() && --it->second <= 0) counts.erase(it);
        window.pop_front();
    }
}

void SendBounds::remember(std::deque<Sent>& window, Counts& counts, Clock::time_point now, std::string_view key) {
    window.push_back({now, std::string(key)});
    if (auto it = counts.find(key); it != counts.end())
        ++it->second;
    else
        counts.emplace(std::string(key), 1);
}

void SendBounds::forgetOld(Clock::time_point now) {
    forget(hour_, phones_, now, kHour);
    forget(minute_, addresses_, now, kMinute);
}

int64_t SendBounds::countOf(const Counts& counts, std::string_view key) {
    auto it = counts.find(key);
    return it == counts.end() ? 0 : it->second;
}

SendBounds::Verdict SendBounds::Take(std::string_view phone, std::string_view address) {
    std::lock_guard<std::mutex> lock(mu_);
    // Read under the lock, so entries are appended in time order, which forget relies on.
    const Clock::time_point now = now_();
    forgetOld(now);

    Verdict verdict;
    if (countOf(phones_, phone) >= limits_.per_phone_hour) {
        verdict = {Past::Phone, limits_.per_phone_hour};
    } else if (countOf(addresses_, address) >= limits_.per_address_minute) {
        verdict = {Past::Address, limits_.per_address_minute};
    } else if (static_cast<int64_t>(hour_.size()) >= limits_.per_hour) {
        verdict = {Past::Ceiling, limits_.per_hour};
        // If told at 10:00, further ceiling refusals stay quiet until 11:00.
        if (!told_ || now - *told_ >= kHour) {
            told_ = now;
            verdict.tell_operator = true;
        }
    }
    // Leaving before remember means that refused attempts do not lengthen a caller's wait.
    if (verdict.past != Past::Nothing) return verdict;

    remember(hour_, phones_, now, phone);
    remember(minute_, addresses_, now, address);
    return verdict;
}

SendBounds::Held SendBounds::HeldNow() {
    std::lock_guard<std::mutex> lock(mu_);
    const Clock::time_point now = now_();
    forgetOld(now);
    return {hour_.size(), phones_.size(), addresses_.size()};
}

void SendBounds::Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    hour_.clear();
    minute_.clear();
    phones_.clear();
    addresses_.clear();
    told_.reset();
}

}  // namespace sms_service
