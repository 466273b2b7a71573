#include "core/settings.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "text/strconv.hpp"
#include "core/client.hpp"
#include "json/json.hpp"
#include "log/log.hpp"

namespace core {

namespace {

// The list as last loaded. A reload replaces it whole; a look-up takes the
// list it found under `mux` and reads it after, so that a request copies
// nothing of it and holds the lock only for that.
struct PaymentSystemSettings {
    std::mutex mux;
    std::shared_ptr<const PaymentSystems> PaymentsSystems = std::make_shared<const PaymentSystems>();

    std::shared_ptr<const PaymentSystems> Current() {
        std::lock_guard<std::mutex> lock(mux);
        return PaymentsSystems;
    }
};

PaymentSystemSettings& paymentSystemSettings() {
    static PaymentSystemSettings* s = new PaymentSystemSettings;
    return *s;
}

// The lines FirstReportOfLoad let through since the list was last loaded:
// entry id, entry name and line. A load empties it.
struct LoadReports {
    std::mutex mu;
    std::set<std::tuple<int64_t, std::string, std::string>, std::less<>> made;
};

LoadReports& loadReports() {
    static auto* r = new LoadReports;
    return *r;
}

void newLoad() {
    LoadReports& r = loadReports();
    std::lock_guard<std::mutex> lock(r.mu);
    r.made.clear();
}

std::chrono::milliseconds g_reload_unit = std::chrono::minutes(1);
// After a load that failed: asked again this soon, until one succeeds.
constexpr std::chrono::seconds kLoadRetry{3};
std::atomic<bool> g_loaded{false};

// The reloader's first load, which the checkers wait for.
struct FirstLoad {
    std::mutex mu;
    std::condition_variable ended;
    bool pending = false;
};

FirstLoad& firstLoad() {
    static auto* f = new FirstLoad;
    return *f;
}

void endFirstLoad() {
    FirstLoad& f = firstLoad();
    {
        std::lock_guard<std::mutex> lock(f.mu);
        f.pending = false;
    }
    f.ended.notify_all();
}

bool InGroups(int64_t group, const std::vector<int64_t>& groups) {
    if (group == 0) return true;
    for (int64_t g : groups)
        if (g == group) return true;
    return false;
}

std::string_view TrimJsonSpace(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
        s.remove_prefix(1);
    return s;
}

// One load (GetPaymentSystems); named: a failure logged at Error (else at
// Debug: a retry of a failure already named).
bool load(bool named) {
    const auto failed = [named](const std::string& line) {
        if (named)
            logging::Error(line);
        else
            logging::Debug(line);
        return false;
    };
    Exchange ex = Send("GET", kPaymentSystemsPath, nullptr);
    if (!ex.ok) return failed("Payment settings not loaded, error: " + ex.error);
    if (ex.status != 200) return failed("Payment settings not loaded");
    const SettingsChannels& channels = ReloadSettingsChannels();
    std::vector<PaymentSystems> copies;
    bool isList = false;
    {
        auto& s = paymentSystemSettings();
        std::lock_guard<std::mutex> lock(s.mux);
        logging::Info("Payment settings updated");
        newLoad();
        // Only the first JSON value of the body counts. An array replaces the
        // list, null empties it; anything else leaves it as it was.
        json::Raw first;
        if (json::DecodeFirst(ex.body, first, json::Mode::Lenient)) {
            std::string_view text = TrimJsonSpace(first.text);
            if (!text.empty() && text.front() == '[') {
                PaymentSystems list;
                json::Unmarshal(text, list, json::Mode::Lenient);
                s.PaymentsSystems = std::make_shared<const PaymentSystems>(std::move(list));
                isList = true;
            } else if (text.substr(0, 4) == "null") {
                s.PaymentsSystems = std::make_shared<const PaymentSystems>();
                isList = true;
            }
        }
        if (isList) g_loaded.store(true, std::memory_order_release);
        // A retry that brought no list again hands over nothing new.
        if (isList || named) copies.assign(channels.size(), *s.PaymentsSystems);
    }
    for (size_t i = 0; i < copies.size(); ++i) channels[i]->Send(std::move(copies[i]));
    return isList || failed("Payment settings not loaded: the reply is not a list");
}

void settingsReloader() {
    std::string raw = CurrentSettings()->reload_delay;
    int64_t delay = 0;
    std::string error;
    const bool number = text::ParseInt(raw, delay, &error);
    if (!number || delay < 0) {
        if (number)  // a negative period would reload in a busy loop: refused like a value that is not a number
            error = "strconv.ParseInt: parsing \"" + raw + "\": negative reload delay";
        logging::Error("Error in settings reloader: " + error);
        logging::StartupError(
            raw.empty() ? "settings_reload_delay is not set (minutes between loads of the payment-system settings, "
                          "0: load once); not started"
                        : "settings_reload_delay is not a whole number of minutes from 0 up: " + raw +
                              "; not started");
        logging::Exit(1);
    }
    // A load that failed is no load: asked again every few seconds until one
    // succeeds (a server started while the core is away serves again within
    // seconds of its return), then at the configured cadence (0: no more).
    // The failure is named once, not at every try.
    const auto retryUntilLoaded = [](bool loaded) {
        if (loaded) return;
        logging::Warn("Payment settings not loaded: asked again every " + std::to_string(kLoadRetry.count()) +
                      " s until the core answers");
        do {
            std::this_thread::sleep_for(kLoadRetry);
        } while (!load(false));
    };
    const bool loaded = load(true);
    endFirstLoad();
    retryUntilLoaded(loaded);
    if (delay == 0) return;
    for (;;) {
        for (int64_t left = delay; left > 0;) {
            int64_t chunk = std::min<int64_t>(left, 1000000);  // keeps the product in range
            std::this_thread::sleep_for(g_reload_unit * chunk);
            left -= chunk;
        }
        retryUntilLoaded(load(true));
    }
}

}  // namespace

std::shared_ptr<const PaymentSystem> GetPaymentSystem(const std::string& name, const std::vector<int64_t>& userGroups) {
    static const auto none = std::make_shared<const PaymentSystem>();
    std::shared_ptr<const PaymentSystems> list = paymentSystemSettings().Current();
    for (const auto& ps : *list)
        if (ps.Name == name && ps.FindIsEnabled() && InGroups(ps.GroupID, userGroups))
            return std::shared_ptr<const PaymentSystem>(list, &ps);  // keeps its list alive
    return none;
}

bool GetPaymentSystemViaID(int64_t id, PaymentSystem& out, std::string* error) {
    std::shared_ptr<const PaymentSystems> list = paymentSystemSettings().Current();
    for (const auto& ps : *list) {
        if (ps.ID == id) {
            out = ps;
            return true;
        }
    }
    out = PaymentSystem{};
    if (error) *error = "Payment system with id: " + std::to_string(id) + " not found";
    return false;
}

bool FirstReportOfLoad(const PaymentSystem& entry, std::string_view line) {
    LoadReports& r = loadReports();
    std::lock_guard<std::mutex> lock(r.mu);
    return r.made.emplace(entry.ID, entry.Name, std::string(line)).second;
}

PaymentSystems GetAllPaymentSystems() { return *paymentSystemSettings().Current(); }

std::shared_ptr<const PaymentSystems> CurrentPaymentSystems() { return paymentSystemSettings().Current(); }

bool GetPaymentSystems() { return load(true); }

bool SettingsLoaded() { return g_loaded.load(std::memory_order_acquire); }

void StartSettingsReloader() {
    {
        FirstLoad& f = firstLoad();
        std::lock_guard<std::mutex> lock(f.mu);
        f.pending = true;
    }
    std::thread([] {
        logging::PrepareThread("settings reload");
        settingsReloader();
    }).detach();
}

bool WaitFirstSettingsLoad(std::chrono::milliseconds wait) {
    FirstLoad& f = firstLoad();
    std::unique_lock<std::mutex> lock(f.mu);
    return f.ended.wait_for(lock, wait, [&] { return !f.pending; });
}

void SetPaymentSystemsForTests(PaymentSystems list) {
    auto& s = paymentSystemSettings();
    auto stored = std::make_shared<const PaymentSystems>(std::move(list));
    std::lock_guard<std::mutex> lock(s.mux);
    s.PaymentsSystems = std::move(stored);
    g_loaded.store(true, std::memory_order_release);
    newLoad();
}

void SetReloadUnitForTests(std::chrono::milliseconds unit) { g_reload_unit = unit; }

}  // namespace core
