#pragma once
// The names an acquiring provider goes by, and the items of its settings
// entry that are read for it. Each provider writes them once, in its header
// under src/payments/paymentsystems/; its module and the provider table
// (payments.cpp) both read them from there.

#include <span>
#include <string_view>

#include "dictionary/order_names.hpp"  // OrderName: where each provider takes its order name from
#include "dictionary/payment_system.hpp"

namespace payments {

struct ProviderNames {
    const char* entry;  // its settings entry: the payment_system of a payment request
    const char* order;  // payment_system_name of its orders (dictionary::OrderName); nullptr: it writes none
    // The items of its entry that its module and the shared steps read,
    // besides those read from every entry (core::kEveryEntryItems). The
    // module names them through Item, so that it reads no other.
    std::span<const char* const> items;
};

// Items the shared steps read: the order's currency (InsertWaitingOrder), the
// credit (CreditPaidOrder) and the choice of the provider's test endpoint
// (ProviderEndpoint).
inline constexpr const char* kItemCurrencyID = core::kItemCurrencyID;
inline constexpr const char* kItemPaymentMethodID = core::kItemPaymentMethodID;
inline constexpr const char* kItemTurnOnInet = core::kItemTurnOnInet;
inline constexpr const char* kItemTestMode = "Test mode(yes,no)";

// The item of that name among the provider's items; a name that is not one
// of them does not build.
consteval const char* Item(const ProviderNames& names, std::string_view item) {
    for (const char* listed : names.items)
        if (std::string_view(listed) == item) return listed;
    throw "not an item of the provider's entry";
}

}  // namespace payments
