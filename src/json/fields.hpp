#pragma once
// Declares the member list of a record for the JSON encoder and decoder:
//
//   JSON_FIELDS(CorePayment) {
//       v("account_id", s.AccountID);
//       v("payment_incurrency", s.PaymentIncurrency);
//   }
//
// `s` is the record (const when encoding), `v` the visitor. The function is
// found by argument-dependent lookup, so write it in the record's namespace.

#include <type_traits>

#define JSON_FIELDS(Type)                                                   \
    template <class S, class V>                                             \
        requires std::is_same_v<std::remove_const_t<S>, Type>               \
    void JsonFields(S& s, V& v)
