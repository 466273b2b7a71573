#pragma once
// The records of an online payment request and its reply, and the indented
// JSON form the provider modules use to log messages.

#include <cstdint>
#include <string>

#include "json/fields.hpp"
#include "json/json.hpp"

namespace dictionary {

// The body of POST /customer_api/auth/makepayment.
struct AcquireRequest {
    double Amount = 0;
    int64_t Account = 0;
    std::string PaymentSystem;
    bool IsRecurrent = false;
};

JSON_FIELDS(AcquireRequest) {
    v("amount", s.Amount);
    v("account", s.Account);
    v("payment_system", s.PaymentSystem);
    v("is_recurrent", s.IsRecurrent);
}

// The reply of a provider's create step: where the front end sends the customer.
struct AcquireResponse {
    double Amount = 0;
    std::string OrderID;
    std::string FormURL;
    std::string FormData;
};

JSON_FIELDS(AcquireResponse) {
    v("amount", s.Amount);
    v("orderId", s.OrderID);
    v("formUrl", s.FormURL);
    v("formData", s.FormData);
}

// The value as JSON indented with one tab per level, followed by a line feed.
// False with the encoder's error (and out empty) for a value JSON cannot hold.
template <class T>
bool PrettyJson(const T& value, std::string& out, std::string* error = nullptr) {
    return json::MarshalIndent(value, out, error, "\t");
}

}  // namespace dictionary
