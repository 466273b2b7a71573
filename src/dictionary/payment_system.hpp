#pragma once
// The core's payment-system settings: entries and their named parameters.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/fields.hpp"

namespace core {

struct PaymentSystemData {
    int64_t ID = 0;
    int64_t PaymentSystemID = 0;
    std::string Value;
    std::string Name;
    std::string Description;
};

JSON_FIELDS(PaymentSystemData) {
    v("id", s.ID);
    v("payment_system_id", s.PaymentSystemID);
    v("value", s.Value);
    v("name", s.Name);
    v("description", s.Description);
}

struct PaymentSystem {
    int64_t ID = 0;
    int64_t GroupID = 0;
    std::string Name;
    std::vector<PaymentSystemData> Data;

    // Value of the first parameter of that name ("" when absent).
    std::string Find(std::string_view name) const;
    // The first "Enabled" parameter is exactly "yes".
    bool FindIsEnabled() const;
    // The first "Is recurrent available" parameter is exactly "yes".
    bool FindIsRecurrentAvailable() const;
    // "Payment fees(Percent)" as a 32-bit number; false with the error text
    // ("Payment fee is not specified" when absent, else the parse error).
    bool GetPaymentFee(float& fee, std::string* error) const;
};

JSON_FIELDS(PaymentSystem) {
    v("id", s.ID);
    v("group_id", s.GroupID);
    v("name", s.Name);
    v("data", s.Data);
}

using PaymentSystems = std::vector<PaymentSystem>;

// Items read from every entry: whether it is on, and what the customer's
// list of payment systems shows of it.
inline constexpr const char* kItemEnabled = "Enabled";
inline constexpr const char* kItemRecurrentAvailable = "Is recurrent available";
inline constexpr const char* kItemPaymentFee = "Payment fees(Percent)";
inline constexpr const char* kEveryEntryItems[] = {kItemEnabled, kItemRecurrentAvailable, kItemPaymentFee};

// Items of the entries that credit payments: the currency of the payment,
// and the method and internet switch of the credit in the core.
inline constexpr const char* kItemCurrencyID = "Internal currency ID";
inline constexpr const char* kItemPaymentMethodID = "Payment method ID";
inline constexpr const char* kItemTurnOnInet = "Turn on inet after payment(1,0)";

// A settings entry the server reads, by its name, with the names of the
// items read from it besides kEveryEntryItems.
struct EntryItems {
    std::string name;
    std::vector<std::string> items;
};

}  // namespace core
