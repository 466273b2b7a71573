#include "payments/payments.hpp"

#include <unistd.h>


#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/settings.hpp"
#include "db/database.hpp"
#include "db/orders.hpp"
#include "db/users.hpp"
#include "http/message.hpp"
#include "json/json.hpp"
#include "ledger/driver.hpp"
#include "ledger/ledger.hpp"
#include "ledger/locks.hpp"
#include "log/log.hpp"
#include "log/redact.hpp"
#include "payments/checker.hpp"
#include "payments/paymentsystems/alfabank.hpp"
#include "payments/paymentsystems/bspb.hpp"
#include "payments/paymentsystems/chronopay.hpp"
#include "payments/paymentsystems/ckassa_link.hpp"
#include "payments/paymentsystems/paykeeper.hpp"
#include "payments/paymentsystems/paypal.hpp"
#include "payments/paymentsystems/psbank.hpp"
#include "payments/paymentsystems/pscb.hpp"
#include "payments/paymentsystems/request.hpp"
#include "payments/paymentsystems/rfi.hpp"
#include "payments/paymentsystems/robokassa.hpp"
#include "payments/paymentsystems/sberbank.hpp"
#include "payments/paymentsystems/tinkoff.hpp"
#include "payments/paymentsystems/webmoney.hpp"
#include "payments/paymentsystems/yandex.hpp"
#include "session/reply.hpp"
#include "session/session.hpp"
#include "text/strconv.hpp"

namespace payments {

namespace {

config::Shared<config::PaymentSettings> g_settings;

// One row per acquiring provider: its names (written in its header: the
// settings entry, the payment_system of a payment request, and the name its
// orders bear), its create step and its status check. A provider without a
// status check is settled by its notification; one without an order name
// writes no order.
struct ProviderRow {
    const payments::ProviderNames& names;
    MakeFunc make;
    CheckFunc check;
};

namespace ps = paymentsystems;
const ProviderRow kProviders[] = {
    {ps::kSberbankNames, ps::Sberbank, ps::SberbankCheckPay},
    {ps::kYandexNames, ps::Yandex, ps::YandexCheckPay},
    {ps::kPayPalNames, ps::PayPal, ps::PayPalCheckPay},
    {ps::kRobokassaNames, ps::Robokassa, nullptr},
    {ps::kTinkoffNames, ps::Tinkoff, ps::TinkoffCheckPay},
    {ps::kAlfabankNames, ps::Alfabank, ps::AlfabankCheckPay},
    {ps::kWebmoneyNames, ps::Webmoney, ps::WebmoneyCheckPay},
    {ps::kRFINames, ps::RFI, ps::RFICheckPay},
    {ps::kChronoPayNames, ps::ChronoPay, nullptr},
    {ps::kPayKeeperNames, ps::PayKeeper, ps::PayKeeperCheckPay},
    {ps::kYooKassaV3Names, ps::YooKassaV3, ps::YooKassaV3CheckPay},
    {ps::kPSCBNames, ps::PSCB, ps::PSCBCheckPay},
    {ps::kPSBankNames, ps::PSBank, ps::PSBankCheckPay},
    {ps::kBSPBNames, ps::BSPB, ps::BSPBCheckPay},
    {ps::kCKassaAcquiringNames, ps::CKassa, nullptr},
};

// The providers whose payment ids come from one issuer, as the order names
// of their entries: entries whose modules speak one provider's API, so that
// an id is one payment of that provider whichever of their orders carries
// it. A space's transaction locks are named by its first order name. Every
// provider not listed issues the ids of its own orders alone.
const std::vector<std::vector<std::string>>& sharedIdSpaces() {
    static const std::vector<std::vector<std::string>> spaces{
        // The payments API v3 of Yandex.Kassa, now YooKassa, at its former
        // address and at its own: one provider, whose payment ids are its
        // own whichever address and shop's keys an entry uses.
        {ps::kYandexNames.order, ps::kYooKassaV3Names.order},
    };
    return spaces;
}

// The name tables, made from the rows. Built once, on first use, and never
// changed, so they are read without a lock.
const std::map<std::string, MakeFunc>& mapMakeFunc() {
    static const std::map<std::string, MakeFunc> table = [] {
        std::map<std::string, MakeFunc> t;
        for (const auto& row : kProviders) t.emplace(row.names.entry, row.make);
        return t;
    }();
    return table;
}

const std::map<std::string, CheckFunc>& mapCheckFunc() {
    static const std::map<std::string, CheckFunc> table = [] {
        std::map<std::string, CheckFunc> t;
        for (const auto& row : kProviders)
            if (row.names.order && row.check) t.emplace(row.names.order, row.check);
        return t;
    }();
    return table;
}

const std::map<std::string, RecurrentFunc>& mapRecurrentPayments() {
    static const std::map<std::string, RecurrentFunc> table{
        {paymentsystems::kTinkoffNames.entry, paymentsystems::TinkoffRecurrent},
    };
    return table;
}

std::mutex g_threadsMu;
std::vector<std::thread> g_threads;
// The background threads still running, and the signal of each one's end.
int g_running = 0;
std::condition_variable g_threadsDone;

// Starts a background thread that counts itself out when it ends (called
// under g_threadsMu).
void startThread(const char* name, std::function<void()> body) {
    ++g_running;
    g_threads.emplace_back([name, body = std::move(body)] {
        logging::PrepareThread(name);
        body();
        std::lock_guard<std::mutex> lock(g_threadsMu);
        --g_running;
        g_threadsDone.notify_all();
    });
}

// The amount as the log shows numbers.
std::string AmountText(double amount) {
    std::string text;
    if (!json::Marshal(amount, text)) text = std::to_string(amount);
    return text;
}

}  // namespace

MakeFunc FindMakeFunc(const std::string& paymentSystem) {
    auto it = mapMakeFunc().find(paymentSystem);
    return it == mapMakeFunc().end() ? nullptr : it->second;
}

std::vector<core::EntryItems> ProviderEntryItems() {
    std::vector<core::EntryItems> entries;
    for (const auto& row : kProviders)
        entries.push_back({row.names.entry, {row.names.items.begin(), row.names.items.end()}});
    return entries;
}

CheckFunc FindCheckFunc(const std::string& orderName) {
    auto it = mapCheckFunc().find(orderName);
    return it == mapCheckFunc().end() ? nullptr : it->second;
}

bool IdSpaceOf(const std::string& orderName, std::vector<std::string>& orderNames, std::string* error) {
    std::string name, member;
    if (!db::FoldTextKey(orderName, name, error)) return false;
    for (const std::vector<std::string>& space : sharedIdSpaces())
        for (const std::string& listed : space)
            if (db::FoldTextKey(listed, member, error) && member == name) {
                orderNames = space;
                return true;
            }
    orderNames = {orderName};
    return true;
}

RecurrentFunc FindRecurrentFunc(const std::string& paymentSystemName) {
    auto it = mapRecurrentPayments().find(paymentSystemName);
    return it == mapRecurrentPayments().end() ? nullptr : it->second;
}

void Configure(const config::PaymentSettings& settings) { g_settings.Set(settings); }

std::shared_ptr<const config::PaymentSettings> CurrentSettings() { return g_settings.Get(); }

std::string HoldFilePath() { return CurrentSettings()->hold_file.value_or("payment_orders.hold"); }

void StartHeldOrdersWriter(ledger::Ledger& ledger) {
    std::lock_guard<std::mutex> lock(g_threadsMu);
    startThread("held orders", [&ledger] { ledger::HeldOrdersWriter(ledger); });
}

bool WaitStopped(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(g_threadsMu);
    return g_threadsDone.wait_until(lock, deadline, [] { return g_running == 0; });
}

void Init(ledger::Ledger& ledger) {
    (void)mapRecurrentPayments();
    (void)mapCheckFunc();
    (void)mapMakeFunc();

    std::string raw = CurrentSettings()->checker_delay;
    int64_t delay = 0;
    std::string error;
    const bool number = text::ParseInt(raw, delay, &error);
    if (!number || delay < 0) {
        if (number)  // the checkers would run pass after pass without a pause
            error = "strconv.ParseInt: parsing \"" + raw + "\": negative checker delay";
        logging::Error("Error in init payments module: " + error);
        logging::Error(raw.empty() ? "payment_orders_checker_delay is not set; the payment order checkers are not "
                                     "started"
                                   : "payment_orders_checker_delay is not a whole number of minutes from 0 up: " +
                                         raw + "; the payment order checkers are not started");
        return;
    }
    if (delay == 0) {
        logging::Debug("Payment orders checker turned off");
        return;
    }
    logging::Debug("Payment orders checker started");
    std::lock_guard<std::mutex> lock(g_threadsMu);
    ResumeCheckers(ledger);
    startThread("order checker", [&ledger] { Checker(ledger); });
    startThread("recurrent check", [&ledger] { RecurrentPaymentsChecker(ledger); });
}

void StopCheckersForTests(ledger::Ledger& ledger) {
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(g_threadsMu);
        threads.swap(g_threads);
    }
    StopCheckers(ledger);
    for (auto& t : threads) t.join();
}

bool CheckAcquireRequest(const dictionary::AcquireRequest& request, std::string* error, bool* databaseFailed) {
    if (databaseFailed) *databaseFailed = false;
    db::User owner;
    std::string err;
    const std::string account = std::to_string(request.Account);
    switch (paymentsystems::SortLookup(db::FindUserViaAccountID(request.Account, owner, &err), err,
                                       "Account not found: " + account, "Account owner lookup failed: " + account)) {
        case paymentsystems::Lookup::Found:
            break;
        case paymentsystems::Lookup::Failed:
            if (databaseFailed) *databaseFailed = true;
            [[fallthrough]];
        case paymentsystems::Lookup::Missing:
            if (error) *error = err;
            return false;
    }
    if (!(request.Amount > 0) || !std::isfinite(request.Amount)) {
        logging::Error("Payment amount not correct: " + AmountText(request.Amount));
        if (error) *error = "Payment amount not correct";
        return false;
    }
    return true;
}

namespace {

// The refusal that never tells the customer whether an account exists.
constexpr const char* kPaymentFailed = "Payment failed";

}  // namespace

void RefuseMakePayment(http::Request&, http::Response& resp, db::Ownership outcome) {
    portal::SendBadRequest(resp,
                           outcome == db::Ownership::Unknown ? paymentsystems::kInternalErrorText : kPaymentFailed);
}

void MakePayment(ledger::Ledger& ledger, http::Request& req, http::Response& resp) {
    // The server has read the whole body (within its body limit) before the
    // handler runs, so there is no read error left to handle here.
    const std::string body = req.body;
    dictionary::AcquireRequest request;
    std::string error;
    if (!json::Unmarshal(body, request, json::Mode::Strict, &error)) {
        logging::Error(logging::Bounded(error));
        return;
    }
    bool databaseFailed = false;
    if (!CheckAcquireRequest(request, &error, &databaseFailed)) {
        // The customer is never told that an existing account does not exist.
        portal::SendBadRequest(resp, databaseFailed ? paymentsystems::kInternalErrorText : kPaymentFailed);
        return;
    }
    auto user = portal::SessionUser(req);
    std::vector<int64_t> groups;
    if (user) groups = user->Groups;
    const auto ps = core::GetPaymentSystem(request.PaymentSystem, groups);
    MakeFunc make = FindMakeFunc(request.PaymentSystem);
    if (!user || !ps->FindIsEnabled() || !make) {
        logging::Error("Payment system not enabled or found: " + logging::Bounded(request.PaymentSystem));
        portal::SendBadRequest(resp, "Payment system not enabled or found");
        return;
    }
    make(ledger, req, resp, body);
}

}  // namespace payments
