#include "payments/status.hpp"

#include "payments/checker.hpp"
#include "payments/paymentsystems/request.hpp"

namespace payments {

db::OrderState CheckPaymentStatus(const db::PaymentOrder& order, StatusCheck& provider, ledger::Transfer& credit) {
    core::PaymentSystem entry;
    if (!paymentsystems::EntryOfOrder(order, entry)) return db::order_state::error;
    Inquiry q{order, entry, {}};
    const auto address = provider.Traits().address;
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
    return db::order_state::wait;
}

db::OrderState CreditConfirmedPayment(db::PaymentOrder order, ledger::Transfer& credit) {
    core::PaymentSystem entry;
    if (!paymentsystems::EntryOfOrder(order, entry)) return db::order_state::wait;
    return CreditPaidOrder(order, entry, 0, credit);
}

}  // namespace payments
