/*
 * Both handlers leave the whole request to SettleReturn and differ only in the pair they pass: an
 * order name and the status check belonging to it.
 */
#include "payments/callbacks/yandex_returns.hpp"

#include "payments/callbacks/returns.hpp"
#include "payments/paymentsystems/yandex.hpp"

namespace callbacks {

void Yandex(ledger::Ledger& ledger, http::Request& req, http::Response& resp) {
    SettleReturn(ledger, req, resp, {paymentsystems::kYandexNames.order, paymentsystems::YandexCheckPay});
}

void YouKassaV3(ledger::Ledger& ledger, http::Request& req, http::Response& resp) {
    SettleReturn(ledger, req, resp, {paymentsystems::kYooKassaV3Names.order, paymentsystems::YooKassaV3CheckPay});
}

}  // namespace callbacks
