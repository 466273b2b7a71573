#pragma once
// The names under which this server's own protocols and providers file their
// payment orders (payment_system_name). Each one takes its name from this
// table through OrderName, which does not build for a name outside it, so a
// new protocol's name is listed here too. A universal agent protocol files
// orders under a name the agent puts in the path: it refuses every name of
// this table (as the database compares names), so that no agent reaches the
// orders of another protocol.

#include <string_view>

namespace dictionary {

inline constexpr const char* kOrderNames[] = {
    // acquiring providers (payments/paymentsystems/)
    "sberbank",
    "yandex",
    "paypal",
    "robokassa",
    "tinkoff",
    "alfabank",
    "webmoney",
    "RFI",
    "ChronoPay",
    "PayKeeper",
    "YooKassaV3",
    "PSCB Acquiring",
    "PSBank",
    "BSPB",
    // agent protocols (agents/)
    "qiwi_push",
    "QIWIV2",
    "MKBv2.1",
    "FSG",
    "ExpressPay",
    "SberbankV2",
    "SberbankV1B",
    "SberbankV3",
    "KassiraNet",
    "PSCB",
    "PSCB EC",
    "Unikassa",
    "CKassa",
    "Eleksnet v3.5",
    "Cyberplat",
    "RNCB",
    "commerzbank_tajikistan_push",
    // the SOAP members with a name of their own (agents/soap/)
    "Payme",
    "ClickUZ",
    "CapitalBankUZ",
    "Uzpaynet",
};

// The order name of that text from the table; a text not in it does not build.
consteval const char* OrderName(std::string_view name) {
    for (const char* listed : kOrderNames)
        if (std::string_view(listed) == name) return listed;
    throw "not an order name of dictionary::kOrderNames";
}

}  // namespace dictionary
