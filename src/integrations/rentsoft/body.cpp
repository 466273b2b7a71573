#include "integrations/rentsoft/body.hpp"

#include <algorithm>

namespace rentsoft {

namespace {

constexpr std::string_view kFieldNames[ItemFields::kFieldCount] = {"uuid",    "txid",       "amount",
                                                                   "comment", "serviceKey", "serviceName"};

constexpr size_t npos = std::string_view::npos;

size_t decimalDigits(size_t n) {
    size_t digits = 1;
    while (n >= 10) {
        n /= 10;
        ++digits;
    }
    return digits;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

size_t CountItems(std::string_view body) {
    size_t count = 0;
    for (size_t at = body.find("uuid"); at != npos; at = body.find("uuid", at + 4)) ++count;
    return count;
}

// The name of item i's field is the field's name followed by i in decimal
// without leading zeros, so it occurs at p exactly when the field's name does
// and the digits that follow begin with those of i. One pass per field over
// the occurrences of its name records, for each item number that the digits
// after an occurrence begin with, the first such place: at most as many
// numbers per occurrence as the largest item number has digits.
ItemFields::ItemFields(std::string_view body, size_t count, std::initializer_list<Field> fields)
    : body_(body), count_(count) {
    if (count == 0) return;
    const size_t maxDigits = decimalDigits(count - 1);
    for (Field field : fields) {
        std::vector<size_t>& first = first_[field];
        if (!first.empty()) continue;
        first.assign(count, npos);
        const std::string_view name = kFieldNames[field];
        for (size_t at = body.find(name); at != npos; at = body.find(name, at + 1)) {
            const size_t digits = at + name.size();
            size_t number = 0;
            for (size_t k = 0; k < maxDigits && digits + k < body.size() && isDigit(body[digits + k]); ++k) {
                if (k > 0 && body[digits] == '0') break;  // "05" names no item
                number = number * 10 + static_cast<size_t>(body[digits + k] - '0');
                if (number >= count) break;
                if (first[number] == npos) first[number] = at;
            }
        }
    }
    for (size_t at = body.find('&'); at != npos; at = body.find('&', at + 1)) amps_.push_back(at);
}

std::string_view ItemFields::GetParamFromString(Field field, size_t item) const {
    if (field >= kFieldCount || item >= first_[field].size()) return {};
    const size_t at = first_[field][item];
    if (at == npos) return {};
    const size_t start = at + kFieldNames[field].size() + decimalDigits(item) + 1;
    if (start >= body_.size()) return {};
    const auto amp = std::lower_bound(amps_.begin(), amps_.end(), start);
    const size_t end = amp == amps_.end() ? body_.size() : *amp;
    return body_.substr(start, end - start);
}

size_t ItemFields::ValueBytes(std::initializer_list<Field> fields) const {
    size_t bytes = 0;
    for (Field field : fields)
        for (size_t item = 0; item < count_; ++item) bytes += GetParamFromString(field, item).size();
    return bytes;
}

std::vector<std::string> UserInfoValues(std::string_view body) {
    std::vector<std::string> values;
    size_t start = 0;
    for (;;) {
        const size_t amp = body.find('&', start);
        const std::string_view piece = body.substr(start, amp == npos ? amp : amp - start);
        const size_t eq = piece.find('=');
        if (eq == npos) {
            values.emplace_back();
        } else {
            const size_t next = piece.find('=', eq + 1);
            values.emplace_back(piece.substr(eq + 1, next == npos ? next : next - eq - 1));
        }
        if (amp == npos) break;
        start = amp + 1;
    }
    return values;
}

}  // namespace rentsoft
