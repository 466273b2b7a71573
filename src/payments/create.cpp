/*
 * Carries one NewPayment from the customer's request to the page that sends them to pay.
 * StartPayment calls the provider's Prepare, Start and Started in that order, and each step works
 * on what the earlier ones left in the same struct. The traits decide whether the order is
 * inserted before or after Start. A step that stops the flow ends in refuse, which fills the
 * reply.
 */
#include "payments/create.hpp"

#include "session/reply.hpp"
#include "log/log.hpp"
#include "payments/one_credit.hpp"
#include "payments/paymentsystems/request.hpp"

namespace payments {

namespace {

// The text counts only for PaymentFailed, where an empty one becomes the default words. Nothing
// leaves the reply as it stands, with its Content-Type already set.
void refuse(http::Response& resp, Refusal how, const std::string& text = "") {
    switch (how) {
        case Refusal::Nothing:
            return;
        case Refusal::PaymentFailed:
            portal::SendBadRequest(resp, text.empty() ? "Payment failed" : text);
            return;
        case Refusal::InternalError:
            portal::SendBadRequest(resp, "Internal error");
            return;
    }
}

// Fills p.order, whose ID the log lines, the answer and the transaction id's write go by.
bool insertOrder(const AcquirerTraits& t, NewPayment& p) {
    return paymentsystems::InsertWaitingOrder(p.entry, t.entryName, t.orderName, p.request.Account, p.request.Amount,
                                              p.order);
}

}  // namespace

// A refusal takes nothing back: an order already inserted stays stored, in wait unless the
// provider failed it.
void StartPayment(ledger::Ledger& ledger, Acquirer& provider, http::Request& req, http::Response& resp,
                  const std::string& body) {
    const AcquirerTraits& t = provider.Traits();
    resp.headers.Set("Content-Type", "application/json");
    NewPayment p{req, paymentsystems::CustomerEntry(req, t.entryName), {}, {}, {}, {}, {}};
    if (!paymentsystems::DecodeAcquireRequest(body, p.request)) return refuse(resp, t.undecodable);
    if (Step s = provider.Prepare(p); !s.GoesOn()) return refuse(resp, s.How(), s.Text());
    // Without an address rule, p.address stays as Prepare left it.
    if (t.address && !t.address(p.entry, p.address)) return refuse(resp, t.failed);

    const bool ordered = t.orderName != nullptr;
    if (ordered && !t.orderAfterStart && !insertOrder(t, p)) return refuse(resp, t.failed);
    // Set before Start, so the provider can still read or replace it.
    p.answer.Amount = p.request.Amount;
    if (ordered && !t.orderAfterStart) p.answer.OrderID = std::to_string(p.order.ID);

    Step started = provider.Start(p);
    if (!started.GoesOn()) {
        if (started.Said())
            logging::Error(std::string(t.entryName) + " refused payment order " + std::to_string(p.order.ID) + ": " +
                           started.Text());
        if (started.FailsOrder() && ordered) {
            // A copy is changed, so p.order keeps its state. If the write fails, the customer gets
            // the same refusal and the order stays in wait.
            db::PaymentOrder failed = p.order;
            failed.State = db::order_state::error;
            if (!db::UpdatePaymentOrders(failed, nullptr))
                logging::Error(std::string(t.entryName) + " refusal not stored on payment order " +
                               std::to_string(p.order.ID));
        }
        return refuse(resp, started.How(), started.Text());
    }
    // An order written only now exists for a payment the provider has made:
    // without it that payment could never be credited, so the customer is
    // not sent to pay.
    if (ordered && t.orderAfterStart && !insertOrder(t, p)) return refuse(resp, t.failed);

    const std::string id = std::to_string(p.order.ID);
    if (ordered && p.transactionID) {
        // Nothing would ever settle the order without it, and an id that
        // another order holds is never credited twice: either way the
        // customer is not sent to pay.
        switch (StoreTransactionID(ledger, p.order, *p.transactionID)) {
            case Store::Stored:
                break;
            case Store::Taken:
                return refuse(resp, t.failed);
            case Store::Failed:
                logging::Error(std::string(t.entryName) + " " + t.idName + " not stored on payment order " + id);
                return refuse(resp, t.failed);
        }
    } else if (ordered && t.restamp && !db::UpdatePaymentOrders(p.order, nullptr)) {
        // Only logged: the order is already stored, so the customer still goes on to pay.
        logging::Error(std::string(t.entryName) + " payment order not stamped: " + id);
    }
    provider.Started(p);

    if (!paymentsystems::WritePaymentPage(resp, p.answer)) refuse(resp, t.failed);
}

}  // namespace payments
