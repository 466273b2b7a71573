// The software-rental partner's form body: the one-pass reader of the items'
// fields reads, for every field of every item, what a scan of the whole body
// for that item's name reads, and the bytes it counts are those it reads.

#include <algorithm>
#include <iterator>
#include <string>

#include "fuzz/support/rentsoft_scan.hpp"
#include "fuzz_target.hpp"
#include "integrations/rentsoft/body.hpp"

using rentsoft::ItemFields;

FUZZ_TARGET(rentsoft_body) {
    constexpr const char* names[] = {"uuid", "txid", "amount", "comment", "serviceKey", "serviceName"};
    constexpr ItemFields::Field fields[] = {ItemFields::kUuid,    ItemFields::kTxid,       ItemFields::kAmount,
                                            ItemFields::kComment, ItemFields::kServiceKey, ItemFields::kServiceName};
    // At least twelve items, so that two-digit names are read too; at most
    // what the reference can scan for quickly.
    const size_t count = std::min<size_t>(std::max<size_t>(rentsoft::CountItems(data), 12), 400);
    const ItemFields read(data, count,
                          {ItemFields::kUuid, ItemFields::kTxid, ItemFields::kAmount, ItemFields::kComment,
                           ItemFields::kServiceKey, ItemFields::kServiceName});
    FUZZ_CHECK(read.Count() == count);
    size_t bytes = 0;
    for (size_t f = 0; f < std::size(fields); ++f) {
        for (size_t i = 0; i < count; ++i) {
            const std::string_view value = read.GetParamFromString(fields[f], i);
            FUZZ_CHECK(value == fuzz::ScanRentsoftName(data, names[f] + std::to_string(i)));
            bytes += value.size();
        }
        FUZZ_CHECK(read.GetParamFromString(fields[f], count).empty());
    }
    FUZZ_CHECK(read.ValueBytes({ItemFields::kUuid, ItemFields::kTxid, ItemFields::kAmount, ItemFields::kComment,
                                ItemFields::kServiceKey, ItemFields::kServiceName}) == bytes);
    // Fields not read answer nothing.
    const ItemFields some(data, count, {ItemFields::kTxid});
    for (size_t i = 0; i < count; ++i) FUZZ_CHECK(some.GetParamFromString(ItemFields::kUuid, i).empty());
    const auto values = rentsoft::UserInfoValues(data);
    FUZZ_CHECK(!values.empty());
}
