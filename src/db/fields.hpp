#pragma once
// Declares the columns of a record for the row reader:
//
//   DB_FIELDS(PaymentOrder) {
//       v("id", s.ID);
//       v("transaction_id", s.TransactionID);
//   }
//
// `s` is the record, `v` the visitor; each call names a result column (a
// string literal) and the member that receives it. Member types: int64_t,
// int32_t, double, float, bool, std::string, and std::optional of these for
// nullable columns. The function is found by argument-dependent lookup, so
// write it in the record's namespace.

#include <type_traits>

#define DB_FIELDS(Type)                                                     \
    template <class S, class V>                                             \
        requires std::is_same_v<std::remove_const_t<S>, Type>               \
    void DbFields(S& s, V& v)

// For records whose JSON keys are their column names: one member list serves
// the row reader and the JSON encoder and decoder.
//
//   RECORD_FIELDS(PaymentOrder) {
//       v("id", s.ID);
//   }
#define RECORD_FIELDS(Type)                                                 \
    template <class S, class V>                                             \
        requires std::is_same_v<std::remove_const_t<S>, Type>               \
    void RecordFields(S& s, V& v);                                          \
    DB_FIELDS(Type) { RecordFields(s, v); }                                 \
    template <class S, class V>                                             \
        requires std::is_same_v<std::remove_const_t<S>, Type>               \
    void JsonFields(S& s, V& v) { RecordFields(s, v); }                     \
    template <class S, class V>                                             \
        requires std::is_same_v<std::remove_const_t<S>, Type>               \
    void RecordFields(S& s, V& v)
