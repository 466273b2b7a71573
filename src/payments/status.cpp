#include "payments/status.hpp"

#include "payments/checker.hpp"
#include "payments/paymentsystems/request.hpp"

namespace payments {

int CheckPaymentStatus(const db::PaymentOrder& order, StatusCheck& provider) {
    core::PaymentSystem entry;
    if (!paymentsystems::EntryOfOrder(order, entry)) return 0;
    Inquiry q{order, entry, {}};
    const auto address = provider.Traits().address;
    if (address && !address(entry, q.address)) return 2;
    // A provider asks again after moving the payment on, once; the bound
    // keeps a provider that never settles from holding the check.
    constexpr int kMaxRounds = 3;
    for (int round = 0; round < kMaxRounds; ++round) {
        switch (provider.Ask(q)) {
            case Asked::NoAnswer:
                return 2;
            case Asked::Unaskable:
                return 0;
            case Asked::Answered:
                break;
        }
        const double fee = ReadPaymentFee(entry);
        switch (provider.Judge(q)) {
            case Verdict::Paid:
                return CreditPaidOrder(order, entry, fee);
            case Verdict::Waiting:
                return 2;
            case Verdict::Failed:
                return 0;
            case Verdict::AskAgain:
                break;
        }
    }
    return 2;
}

int CreditConfirmedPayment(db::PaymentOrder order) {
    core::PaymentSystem entry;
    if (!paymentsystems::EntryOfOrder(order, entry)) return 2;
    return CreditPaidOrder(order, entry, 0);
}

}  // namespace payments
