/*
 * Turns a provider's answer about one order into an order state, and hands paid ones on to
 * CreditPaidOrder. CheckPaymentStatus drives a StatusCheck: Ask must run before Judge, because the
 * reply travels between them inside the provider object, not through this code. A provider's Judge
 * can build a PaidAnswer, which collects mismatches between the reply and the order and withholds
 * the Paid verdict if there are some. Its amount comparison rests on ScaledAmount, which works in
 * integers so that no floating-point rounding enters.
 */
#include "payments/status.hpp"

#include "json/quote.hpp"
#include "log/log.hpp"
#include "log/redact.hpp"

#include "payments/checker.hpp"
#include "payments/paymentsystems/request.hpp"

namespace payments {

db::OrderState CheckPaymentStatus(const db::PaymentOrder& order, StatusCheck& provider, ledger::Transfer& credit) {
    core::PaymentSystem entry;
    if (!paymentsystems::EntryOfOrder(order, entry)) return db::order_state::error;
    Inquiry q{order, entry, {}};
    const auto address = provider.Traits().address;
    // The address rule is optional: without one q.address stays empty and the provider finds its
    // address itself, as YandexStatus does inside Ask.
    if (address && !address(entry, q.address)) return db::order_state::wait;
    // A provider asks again after moving the payment on, once; the bound
    // keeps a provider that never settles from holding the check.
    constexpr int kMaxRounds = 3;
    for (int round = 0; round < kMaxRounds; ++round) {
        switch (provider.Ask(q)) {
            case Asked::NoAnswer:
                return db::order_state::wait;
            case Asked::Unaskable:
                return db::order_state::error;
            case Asked::Answered:
                // Leaves the switch, not the loop, so the same round goes on to Judge.
                break;
        }
        const double fee = ReadPaymentFee(entry);
        switch (provider.Judge(q)) {
            case Verdict::Paid:
                return CreditPaidOrder(order, entry, fee, credit);
            case Verdict::Waiting:
                return db::order_state::wait;
            case Verdict::Failed:
                return db::order_state::error;
            case Verdict::AskAgain:
                break;
        }
    }
    // Reached when every round ended in AskAgain; the payment is undecided, so the order must not
    // fail.
    return db::order_state::wait;
}

PaidAnswer::PaidAnswer(std::string_view provider, int64_t orderID) : provider_(provider), orderID_(orderID) {}

PaidAnswer& PaidAnswer::Same(std::string_view member, const std::optional<std::string>& seen, std::string_view ours) {
    // Compares text exactly, so "100.0" and "100.00" would differ here; Amount treats them as
    // equal. A member present but empty is still compared.
    if (seen && *seen != ours)
        differs_.push_back(std::string(member) + " " + json::Quote(logging::Bounded(*seen)) + " (this order's " +
                           json::Quote(logging::Bounded(ours)) + ")");
    return *this;
}

PaidAnswer& PaidAnswer::Amount(std::string_view member, const std::optional<std::string>& seen, std::string_view asked,
                               int decimals) {
    if (!seen) return *this;
    const std::optional<int64_t> paid = ScaledAmount(*seen, decimals);
    const std::optional<int64_t> ours = ScaledAmount(asked, decimals);
    // An amount asked for that cannot be read back matches nothing.
    if (!paid || !ours || *paid != *ours)
        differs_.push_back(std::string(member) + " " + json::Quote(logging::Bounded(*seen)) + " (this order's " +
                           json::Quote(logging::Bounded(asked)) + ")");
    return *this;
}

bool PaidAnswer::AboutThisOrder() const {
    if (differs_.empty()) return true;
    std::string line = "Payment order " + std::to_string(orderID_) + " not credited, " + provider_ +
                       " answered paid about another payment: ";
    for (size_t i = 0; i < differs_.size(); ++i) line += (i ? ", " : "") + differs_[i];
    logging::Error(line);
    return false;
}

Verdict PaidAnswer::Paid() const { return AboutThisOrder() ? Verdict::Paid : Verdict::Waiting; }

// With decimals 2, "12.5" and "12.500" both give 1250, while "12.505", "12." and ".5" give none.
std::optional<int64_t> ScaledAmount(std::string_view text, int decimals) {
    const size_t point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    const auto digits = [](std::string_view s) { return s.find_first_not_of("0123456789") == std::string_view::npos; };
    if (whole.empty() || !digits(whole) || !digits(fraction)) return std::nullopt;
    if (point != std::string_view::npos && fraction.empty()) return std::nullopt;
    const size_t kept = static_cast<size_t>(decimals < 0 ? 0 : decimals);
    if (fraction.size() > kept && fraction.find_first_not_of('0', kept) != std::string_view::npos) return std::nullopt;
    const size_t significant = whole.find_first_not_of('0');
    // Eighteen digits always fit in int64_t, so the loops below cannot overflow on a number that
    // passes. Leading zeros are not counted.
    if (significant != std::string_view::npos && whole.size() - significant + kept > 18) return std::nullopt;
    int64_t value = 0;
    for (char c : whole) value = value * 10 + (c - '0');
    // Pads a short fraction with zeros: "12.5" adds 5, then 0, to 12.
    for (size_t i = 0; i < kept; ++i) value = value * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
    return value;
}

db::OrderState CreditConfirmedPayment(db::PaymentOrder order, ledger::Transfer& credit) {
    core::PaymentSystem entry;
    if (!paymentsystems::EntryOfOrder(order, entry)) return db::order_state::wait;
    // The 0 is the fee.
    return CreditPaidOrder(order, entry, 0, credit);
}

}  // namespace payments
