#include "payments/osmp/reversal.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/client.hpp"
#include "log/log.hpp"

namespace osmp {

namespace {

enum class Hold {
    ReversalUnknown,  // the reversal reached the core without a reply: settled by hand
    StateNotSaved,    // the core took the reversal, the state canceled is still to be written
};

std::mutex holdsMu;
std::map<int64_t, Hold>& holds() {
    static auto* h = new std::map<int64_t, Hold>;
    return *h;
}

std::optional<Hold> findHold(int64_t orderID) {
    std::lock_guard<std::mutex> lock(holdsMu);
    auto it = holds().find(orderID);
    if (it == holds().end()) return std::nullopt;
    return it->second;
}

void setHold(int64_t orderID, std::optional<Hold> hold) {
    std::lock_guard<std::mutex> lock(holdsMu);
    if (hold)
        holds()[orderID] = *hold;
    else
        holds().erase(orderID);
}

}  // namespace

bool saveCanceledOrder(db::PaymentOrder order) {
    order.State = db::order_state::canceled;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (db::UpdatePaymentOrders(order)) return true;
    }
    return false;
}

ReversalStatus reverseCreditedOrder(const db::PaymentOrder& order, const std::string& comment) {
    const std::string orderRef = "order id: " + std::to_string(order.ID) + ", payment system: " +
                                 order.PaymentSystemName;
    if (auto hold = findHold(order.ID)) {
        if (*hold == Hold::ReversalUnknown) {
            logging::Error("Cancel payment refused, its reversal was sent to core without a reply and must be settled "
                           "by hand, " + orderRef);
            return ReversalStatus::Unknown;
        }
        if (saveCanceledOrder(order)) {
            setHold(order.ID, std::nullopt);
        } else {
            logging::Error("Payment reversed by core, but its state canceled still not saved, " + orderRef);
        }
        return ReversalStatus::Reversed;
    }

    core::CorePayment reversal;
    reversal.AccountID = order.PersonalAccountID;
    reversal.PaymentIncurrency = -order.Amount;
    reversal.CurrencyID = order.IsoCurrencyCode;
    reversal.ActualDate = core::ActualDateNow();
    reversal.BurnTime = 0;
    reversal.Method = 3;
    reversal.Comment = comment;
    reversal.PaymentToInvoice = 0;
    reversal.TurnOnInet = 0;
    switch (core::PostPayment(reversal)) {
        case core::PaymentOutcome::Accepted:
            break;
        case core::PaymentOutcome::Unknown:
            setHold(order.ID, Hold::ReversalUnknown);
            logging::Error("Cancel payment sent to core without a reply, its outcome is unknown, " + orderRef);
            return ReversalStatus::Unknown;
        default:
            return ReversalStatus::Refused;
    }
    if (!saveCanceledOrder(order)) {
        setHold(order.ID, Hold::StateNotSaved);
        logging::Error("Payment reversed by core, but its state canceled not saved, " + orderRef);
    }
    return ReversalStatus::Reversed;
}

void ClearAgentReversalHoldsForTests() {
    std::lock_guard<std::mutex> lock(holdsMu);
    holds().clear();
}

}  // namespace osmp
