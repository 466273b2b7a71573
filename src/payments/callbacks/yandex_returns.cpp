#include "payments/callbacks/yandex_returns.hpp"

#include "payments/callbacks/returns.hpp"
#include "payments/paymentsystems/yandex.hpp"

namespace callbacks {

void Yandex(http::Request& req, http::Response& resp) {
    SettleReturn(req, resp, {paymentsystems::kYandexNames.order, paymentsystems::YandexCheckPay});
}

void YouKassaV3(http::Request& req, http::Response& resp) {
    SettleReturn(req, resp, {paymentsystems::kYooKassaV3Names.order, paymentsystems::YooKassaV3CheckPay});
}

}  // namespace callbacks
