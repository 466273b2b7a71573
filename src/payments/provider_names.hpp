#pragma once
// The names an acquiring provider goes by. Each provider writes them once, in
// its header under src/payments/paymentsystems/; its module and the provider
// table (payments.cpp) both read them from there.

namespace payments {

struct ProviderNames {
    const char* entry;  // its settings entry: the payment_system of a payment request
    const char* order;  // payment_system_name of its orders; nullptr: it writes none
};

}  // namespace payments
