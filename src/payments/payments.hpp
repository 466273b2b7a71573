#pragma once
// Online payments: the payment start, the name tables through which every
// part of online payments reaches a provider module, and the start of the
// order checkers.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "config/settings.hpp"
#include "db/orders.hpp"
#include "db/users.hpp"
#include "dictionary/dictionary.hpp"
#include "dictionary/payment_system.hpp"
#include "http/message.hpp"
#include "ledger/transfer.hpp"

namespace payments {

// A provider's create step: writes its order and the whole reply. body is the
// request body that MakePayment has read; ledger, the one whose locks the
// order's transaction id is stored under.
using MakeFunc = void (*)(ledger::Ledger& ledger, http::Request& req, http::Response& resp, const std::string& body);
// A provider's status check: the state the order is to take, error (failed),
// success (paid and credited) or wait (waiting, or paid but not yet
// credited). It never writes the order. A credit it makes is sent by the
// transfer the settlement made (SettleOrder), which then records what became
// of the order's state: one transfer from the send to the record.
using CheckFunc = db::OrderState (*)(db::PaymentOrder order, ledger::Transfer& credit);
// A provider's recurrent charge, its credit through the ledger: true when
// charged and credited.
using RecurrentFunc = bool (*)(ledger::Ledger& ledger, db::CustomerRecurrentPayment payment);

// Keeps the online payments' settings record (hold file, checkers, the front
// end's address the return endpoints send the customer to). Called before
// the hold file is read (ledger::Start); calling it again replaces
// the record.
void Configure(const config::PaymentSettings& settings);
// The record last handed to Configure.
std::shared_ptr<const config::PaymentSettings> CurrentSettings();

// Every call below that moves money or takes a settlement lock is handed the
// ledger it does so in: the start-up's (the route table binds it into the
// handlers), which lives as long as the process; tests hand their own.

// Fills the name tables, then reads payment_orders_checker_delay and starts
// the order checker and the recurrent-payment checker, working in the
// ledger, when it is a whole number above 0. Never ends the process.
void Init(ledger::Ledger& ledger);

// The hold file's path: payment_orders_hold_file, default "payment_orders.hold"
// (empty: none is kept).
std::string HoldFilePath();

// Starts the ledger's held-orders writer: while an order's state is held to
// be written, or an intent is unresolved, it tries again every few seconds,
// so that the end of a database failure settles them without a checker pass.
void StartHeldOrdersWriter(ledger::Ledger& ledger);

// The graceful stop, once the ledger takes up no new work (ledger::BeginStop):
// the checkers and the ledger's held-orders writer take up no new order or
// charge; WaitStopped waits until every one of them has ended
// (the credit under way finished), or the deadline: false when one still runs.
void StopForShutdown(ledger::Ledger& ledger);
bool WaitStopped(std::chrono::steady_clock::time_point deadline);

// POST /customer_api/auth/makepayment (behind the session check).
void MakePayment(ledger::Ledger& ledger, http::Request& req, http::Response& resp);
// Its refusal of a customer who is gone: 400 "Payment failed", as for an
// account not found; "Internal error" when the database failed.
void RefuseMakePayment(http::Request& req, http::Response& resp, db::Ownership outcome);

// Nothing (true) when the request may proceed: the account has an owner and
// the amount is above 0. Otherwise false with the error; *databaseFailed
// (when given) tells a lookup the database could not answer from a refusal.
bool CheckAcquireRequest(const dictionary::AcquireRequest& request, std::string* error,
                         bool* databaseFailed = nullptr);

// The table entries; nullptr when the name (compared byte for byte) has none.
MakeFunc FindMakeFunc(const std::string& paymentSystem);
CheckFunc FindCheckFunc(const std::string& orderName);
RecurrentFunc FindRecurrentFunc(const std::string& paymentSystemName);

// The id space of an order name (compared as the database compares names):
// the order names whose transaction ids are the same provider's payment ids,
// the name the space's locks go by first. Entries whose modules speak one
// provider's API share one space; any other name is a space of its own.
// False (the error) when the name could not be folded.
bool IdSpaceOf(const std::string& orderName, std::vector<std::string>& orderNames, std::string* error);

// The settings entry of each provider of the table, in table order, with the
// items read from it (its ProviderNames' items).
std::vector<core::EntryItems> ProviderEntryItems();

// Stops the checkers that Init started (and the ledger's held-orders writer's
// pause) and waits for them (tests only: in the server they run until the
// process ends).
void StopCheckersForTests(ledger::Ledger& ledger);

}  // namespace payments
