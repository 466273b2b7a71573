#pragma once
// A hash of text for unordered containers keyed by strings that also looks up
// by std::string_view (with std::equal_to<>), without making a string.

#include <cstddef>
#include <functional>
#include <string_view>

namespace text {

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

}  // namespace text
