#pragma once
// Bounds on the SMS that anonymous callers make the system send at its cost:
// so many to one phone an hour, so many asked from one client address a
// minute, so many in all an hour. Each bound is counted over the last hour
// (or minute) as it slides, never over fixed clock hours.
//
// Only SMS let through are counted, and each is forgotten once it is an hour
// old (its address count once it is a minute old): what is held never
// outgrows the SMS of the last hour, at most the ceiling, however many
// callers are refused.
//
// One lock guards the counts; it is held only while they are looked at and
// changed, never while anything is sent or logged.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "text/text_hash.hpp"

namespace sms_service {

class SendBounds {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;

    struct Limits {
        int64_t per_phone_hour = 3;
        int64_t per_address_minute = 20;
        int64_t per_hour = 1000;
    };

    enum class Past { Nothing, Phone, Address, Ceiling };

    struct Verdict {
        Past past = Past::Nothing;
        int64_t limit = 0;  // the bound reached
        // The ceiling was reached and the operator has not been told for an
        // hour: this refusal is the one to tell.
        bool tell_operator = false;
    };

    explicit SendBounds(Now now = Clock::now) : now_(std::move(now)) {}

    void SetLimits(const Limits& limits);
    Limits CurrentLimits() const;

    // One SMS to the phone (its key: the same phone however written) asked
    // from the address: counted and let through when no bound is reached,
    // otherwise refused, counting nothing. A phone's bound is looked at
    // first, then the address's, then the ceiling.
    Verdict Take(std::string_view phone, std::string_view address);

    // Forgets every SMS counted.
    void Clear();

    // What is held at now: the SMS counted, and the phones and addresses
    // they are counted for.
    struct Held {
        size_t sms = 0;
        size_t phones = 0;
        size_t addresses = 0;
    };
    Held HeldNow();

private:
    struct Sent {
        Clock::time_point at;
        std::string key;
    };
    using Counts = std::unordered_map<std::string, int64_t, text::TextHash, std::equal_to<>>;

    // Drops from the window (oldest first) what is older than its span, and
    // its count. Under mu_.
    static void forget(std::deque<Sent>& window, Counts& counts, Clock::time_point now, Clock::duration span);
    // Drops what is past its window from both. Under mu_.
    void forgetOld(Clock::time_point now);
    // Counts one SMS of the key at now. Under mu_.
    static void remember(std::deque<Sent>& window, Counts& counts, Clock::time_point now, std::string_view key);
    static int64_t countOf(const Counts& counts, std::string_view key);

    Now now_;
    mutable std::mutex mu_;
    Limits limits_;
    std::deque<Sent> hour_;    // every SMS of the last hour by phone, oldest first
    std::deque<Sent> minute_;  // every SMS of the last minute by address, oldest first
    Counts phones_;
    Counts addresses_;
    std::optional<Clock::time_point> told_;  // when the operator was last told of the ceiling
};

}  // namespace sms_service
