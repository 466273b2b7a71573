#include "fakes/osmp_fixture.hpp"

namespace osmptest {

core::PaymentSystem Entry(int64_t id, const std::string& name, const Items& items, int64_t group) {
    core::PaymentSystem ps;
    ps.ID = id;
    ps.GroupID = group;
    ps.Name = name;
    int64_t itemID = id * 100;
    for (const auto& [n, v] : items) ps.Data.push_back({++itemID, id, v, n, "description of " + n});
    return ps;
}

core::PaymentSystem QiwiEntry(const std::string& fee, const std::string& authType, Items extra) {
    Items items = {{"Enabled", "yes"},
                   {"Internal currency ID", "810"},
                   {"Payment method ID", "4"},
                   {"Turn on inet after payment(1,0)", "1"}};
    if (!fee.empty()) items.push_back({"Payment fees(Percent)", fee});
    if (!authType.empty()) items.push_back({"Authorization type", authType});
    items.insert(items.end(), extra.begin(), extra.end());
    return Entry(7, "QIWI", items);
}

}  // namespace osmptest
