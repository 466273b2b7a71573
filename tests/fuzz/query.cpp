// The query and form reader of agents and providers: every pair it reads
// escapes and reads back unchanged, the lookup agrees with the list, and no
// query yields more than the limit of pairs.

#include <string>

#include "fuzz_target.hpp"
#include "http/message.hpp"

FUZZ_TARGET(query) {
    for (std::string_view separators : {std::string_view("&"), std::string_view("&;")}) {
        const http::Values values = http::ParseQuery(data, separators);
        FUZZ_CHECK(values.size() <= http::kMaxQueryPairs);
        for (const auto& [k, v] : values) {
            FUZZ_CHECK(http::FirstQueryValue(data, k, separators) == http::FirstValue(values, k));
            const http::Values back = http::ParseQuery(http::QueryEscape(k) + "=" + http::QueryEscape(v), separators);
            FUZZ_CHECK(back.size() == 1 || k.empty());
            if (back.size() == 1) FUZZ_CHECK(back[0].first == k && back[0].second == v);
        }
    }
    bool ok = false;
    const std::string decoded = http::PercentDecode(data, true, &ok);
    FUZZ_CHECK(decoded.size() <= data.size());
    if (ok) FUZZ_CHECK(http::PercentDecode(http::QueryEscape(decoded), true) == decoded);
}
