#pragma once
// The status-check flow of the acquiring providers: the one sequence by which
// an order's payment is looked up at its provider and, once paid, credited.
// A provider module brings only how it asks and how it reads the answer:
//
//   1. The settings entry the order was made under (its payment_system_type);
//      none: the order fails (error).
//   2. The provider's address (its address rule); none: the order waits (wait).
//   3. Ask: the provider's request, sent, and its reply read. No answer to go
//      by (unreachable, unreadable): the order waits. An order that lacks
//      what the provider needs to be asked about fails (error).
//   4. The fee of the entry, read before the answer is judged.
//   5. Judge: paid (credited through the shared settlement: success, or wait
//      when the core did not take it), waiting (wait), failed (error), or ask again (the
//      provider was moved on, a capture: back to step 3, a few times at the
//      most; then the order waits).
//
// The check never writes the order: its caller settles it (SettleOrder),
// holding the order's lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/orders.hpp"
#include "dictionary/payment_system.hpp"
#include "ledger/transfer.hpp"
#include "payments/create.hpp"

namespace payments {

// The order being asked about.
struct Inquiry {
    const db::PaymentOrder& order;
    const core::PaymentSystem& entry;  // the order's settings entry
    std::string address;               // from the provider's address rule
};

// What came of asking.
enum class Asked {
    Answered,   // the provider's reply is read
    NoAnswer,   // nothing to go by: the order waits
    Unaskable,  // the order cannot be asked about: it fails
};

// What the reply says of the payment.
enum class Verdict {
    Paid,
    Waiting,
    Failed,
    AskAgain,
};

// A provider's part of the status check. One object serves one check, so a
// provider keeps the reply it read in its own members.
class StatusCheck {
public:
    explicit StatusCheck(const AcquirerTraits& traits) : traits_(traits) {}
    virtual ~StatusCheck() = default;
    const AcquirerTraits& Traits() const { return traits_; }

    virtual Asked Ask(const Inquiry& q) = 0;
    virtual Verdict Judge(const Inquiry& q) = 0;

private:
    const AcquirerTraits& traits_;
};

// What a provider's paid answer says about which payment it is: the members
// that name the order, the payment, its amount, its currency or the merchant.
// Each member the answer carries must be this order's (one it does not carry,
// nullopt, is not compared): a "paid" about another payment credits nothing.
//
//   return payments::PaidAnswer("Alfabank", q.order.ID)
//       .Same("orderNumber", status_.OrderNumber, number)
//       .Amount("amount", status_.Amount, MinorUnits(q.order.Amount), 0)
//       .Paid();
class PaidAnswer {
public:
    PaidAnswer(std::string_view provider, int64_t orderID);

    // A member that must read exactly as this order's own (an order number, a
    // payment id, a currency, a terminal or merchant).
    PaidAnswer& Same(std::string_view member, const std::optional<std::string>& seen, std::string_view ours);
    // An amount: seen and asked (what the server asked the provider to
    // charge, as it was sent) both written with at most `decimals` digits after
    // the point (0: a whole number of minor units); further digits count only
    // as zeros. They must be the same amount to the cent.
    PaidAnswer& Amount(std::string_view member, const std::optional<std::string>& seen, std::string_view asked,
                       int decimals);

    // True when every member carried is this order's; else false, after an
    // Error line that names the order and each member that differs.
    bool AboutThisOrder() const;
    // Paid when the answer is about this order; else Waiting (nothing is
    // credited, the order stays waiting).
    Verdict Paid() const;

private:
    std::string provider_;
    int64_t orderID_;
    std::vector<std::string> differs_;
};

// A decimal amount as a whole number of its units' 1/10^decimals: digits,
// optionally "." and digits; digits past `decimals` must be zeros. None for
// anything else (a sign, an exponent, blanks, more than 18 digits).
std::optional<int64_t> ScaledAmount(std::string_view text, int decimals);

// The status check: error (failed), success (paid and credited) or wait
// (waiting, or paid and not yet credited).
db::OrderState CheckPaymentStatus(const db::PaymentOrder& order, StatusCheck& provider, ledger::Transfer& credit);

// The status check of a payment its provider has confirmed already (a signed
// notification, a confirmed charge of a stored card): the order's whole
// amount is credited, no fee taken. Without the order's settings entry the
// order waits: the provider has the money. For SettleOrder.
db::OrderState CreditConfirmedPayment(db::PaymentOrder order, ledger::Transfer& credit);

}  // namespace payments
