#include "payments/callbacks/yandex_returns.hpp"

#include "payments/callbacks/returns.hpp"
#include "payments/paymentsystems/yandex.hpp"

namespace callbacks {

void Yandex(http::Request& req, http::Response& resp) {
    SettleReturn(req, resp, {"yandex", paymentsystems::YandexCheckPay});
}

void YouKassaV3(http::Request& req, http::Response& resp) {
    SettleReturn(req, resp, {"YooKassaV3", paymentsystems::YooKassaV3CheckPay});
}

}  // namespace callbacks
