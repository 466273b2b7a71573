#pragma once
// The create flow of the acquiring providers: the one sequence by which a
// customer's payment starts, whatever the provider. It owns every step that
// touches the payment order; a provider module brings only what is its own
// (its names, its address, its request and how it reads the reply):
//
//   1. Content-Type "application/json"; the customer's settings entry of the
//      provider's name, for the session's groups.
//   2. The payment request, decoded again from the body.
//   3. Prepare: what the provider needs before an order exists (a token, the
//      customer's record), then the provider's address (its address rule).
//   4. The order, written in `wait` under the provider's order name.
//   5. Start: the provider's request, sent, and its reply read into the
//      transaction id and the answer for the front end.
//   6. The transaction id written on the order: a payment that nothing could
//      ever settle is not started, so a failed write refuses the customer.
//   7. Started (after the write), then the answer: status 200 and JSON.
//
// A provider that writes its order only once it has answered (PayPal) has
// steps 4 and 5 the other way round. Every failure is logged where it arises
// and answered as the provider's traits or its step say.

#include <optional>
#include <string>

#include "db/orders.hpp"
#include "dictionary/dictionary.hpp"
#include "dictionary/payment_system.hpp"
#include "http/message.hpp"
#include "ledger/ledger.hpp"

namespace payments {

// How a payment start that cannot go on is answered.
enum class Refusal {
    Nothing,        // status 200, no body
    PaymentFailed,  // 400 "Payment failed"
    InternalError,  // 400 "Internal error"
};

// The outcome of a provider's own step.
class Step {
public:
    static Step Go() { return Step(); }
    static Step Stop(Refusal how) {
        Step s;
        s.go_ = false;
        s.how_ = how;
        return s;
    }
    // The provider refused the payment: 400 with its own words ("Payment
    // failed" when it gave none), and an Error line naming the order.
    static Step StopSaying(const std::string& text) {
        Step s = Stop(Refusal::PaymentFailed);
        s.said_ = true;
        s.text_ = text;
        return s;
    }
    // The provider refused the payment for good: its order is written `error`.
    Step& FailingOrder() {
        failsOrder_ = true;
        return *this;
    }

    bool GoesOn() const { return go_; }
    Refusal How() const { return how_; }
    bool Said() const { return said_; }
    const std::string& Text() const { return text_; }
    bool FailsOrder() const { return failsOrder_; }

private:
    bool go_ = true;
    Refusal how_ = Refusal::Nothing;
    bool said_ = false;
    std::string text_;
    bool failsOrder_ = false;
};

// The payment being started, as the provider's steps see it.
struct NewPayment {
    const http::Request& req;
    core::PaymentSystem entry;               // the customer's settings entry
    dictionary::AcquireRequest request;      // what the customer asked for
    std::string address;                     // from the provider's address rule
    db::PaymentOrder order;                  // stored in `wait` (PayPal: once Start is done)
    std::optional<std::string> transactionID;  // Start's: written on the order
    dictionary::AcquireResponse answer;      // amount preset, and our order id when the order is written first
};

// What tells one provider's create step from another's.
struct AcquirerTraits {
    const char* entryName;    // its settings entry (the key of the create table); names it in log lines
    const char* orderName;    // payment_system_name of its orders; nullptr: it writes none
    const char* idName;       // its transaction id in log lines ("order id", "payment id" ...)
    Refusal undecodable;      // the answer to a body that is no payment request
    Refusal failed;           // the answer when the flow's own steps fail
    // The base address the entry chooses; false (logged) when it has none.
    // nullptr: the provider needs none, or finds it in Prepare.
    bool (*address)(const core::PaymentSystem& entry, std::string& out) = nullptr;
    bool orderAfterStart = false;  // the order is written only once the provider has answered
    bool restamp = false;          // the order is written again, unchanged, after Start
};

// A provider's part of the create flow. One object serves one request, so a
// provider keeps what its steps share in its own members.
class Acquirer {
public:
    explicit Acquirer(const AcquirerTraits& traits) : traits_(traits) {}
    virtual ~Acquirer() = default;
    const AcquirerTraits& Traits() const { return traits_; }

    // Before the address is chosen and the order written.
    virtual Step Prepare(NewPayment&) { return Step::Go(); }
    // Builds the provider's request, sends it and reads its reply into
    // p.transactionID and p.answer.
    virtual Step Start(NewPayment& p) = 0;
    // Once the transaction id is stored, before the answer is written.
    virtual void Started(NewPayment&) {}

private:
    const AcquirerTraits& traits_;
};

// The create flow: writes the whole reply. The transaction id is stored under
// the ledger's lock of the provider transaction (one_credit.hpp).
void StartPayment(ledger::Ledger& ledger, Acquirer& provider, http::Request& req, http::Response& resp,
                  const std::string& body);

}  // namespace payments
