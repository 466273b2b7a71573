/*
 * Answers questions about one payment-system entry by searching its parameters by name. Each
 * lookup goes through FirstNamed, so with duplicate names the earliest in Data decides.
 */
#include "dictionary/payment_system.hpp"

#include <cmath>

#include "text/strconv.hpp"

namespace core {

namespace {

// The result points into ps.Data and is valid only while that vector is unchanged; null means no
// such name.
const PaymentSystemData* FirstNamed(const PaymentSystem& ps, std::string_view name) {
    for (const auto& d : ps.Data)
        if (d.Name == name) return &d;
    return nullptr;
}

}  // namespace

std::string PaymentSystem::Find(std::string_view name) const {
    const PaymentSystemData* d = FirstNamed(*this, name);
    return d ? d->Value : std::string();
}

bool PaymentSystem::FindIsEnabled() const {
    const PaymentSystemData* d = FirstNamed(*this, kItemEnabled);
    return d && d->Value == "yes";
}

bool PaymentSystem::FindIsRecurrentAvailable() const {
    const PaymentSystemData* d = FirstNamed(*this, kItemRecurrentAvailable);
    return d && d->Value == "yes";
}

bool PaymentSystem::GetPaymentFee(float& fee, std::string* error) const {
    fee = 0;
    const PaymentSystemData* d = FirstNamed(*this, kItemPaymentFee);
    if (!d) {
        if (error) *error = "Payment fee is not specified";
        return false;
    }
    double value = 0;
    bool ok = text::ParseFloat(d->Value, value, error, 32);
    // Other parse failures leave fee at 0, but one that produced an infinite value still stores it
    // in fee while returning false.
    if (!ok && !std::isinf(value)) return false;
    fee = static_cast<float>(value);
    return ok;
}

}  // namespace core
