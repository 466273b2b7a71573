/*
 * Tries to settle the order whose id the query carries, then sends the browser on without looking
 * at the outcome.
 */
#include "payments/callbacks/webmoney.hpp"

#include <string>

#include "http/client_address.hpp"
#include "payments/payments.hpp"
#include "http/reply.hpp"
#include "log/log.hpp"
#include "payments/callbacks/returns.hpp"
#include "payments/paymentsystems/webmoney.hpp"

namespace callbacks {

void Webmoney(ledger::Ledger& ledger, http::Request& req, http::Response& resp) {
    logging::Debug("Accepted, " + http::RequestForLog(req));
    // A copy taken before settling, so the redirect keeps this address even if the settings change
    // meanwhile.
    const std::string location = payments::CurrentSettings()->portal.url;
    const std::string text = req.Query("OrderId");
    if (text.empty()) {
        logging::Info("Url Param 'OrderId' is missing");
    } else {
        SettleOrderID(ledger, text, "OrderId",
                      {paymentsystems::kWebmoneyNames.order, paymentsystems::WebmoneyCheckPay});
    }
    // Reached with or without an OrderId; 303 has the browser fetch the address with GET.
    http::Redirect(req, resp, location, 303);
}

}  // namespace callbacks
