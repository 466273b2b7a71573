#pragma once
// What the JSON scanner (scanner.cpp), encoder (encoder.cpp) and decoder
// (decoder.cpp) share.

#include <cstddef>
#include <vector>

namespace json::detail {

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

inline int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The containers open in a document, innermost last: the first levels in
// place, so that a usual shallow document costs no allocation, the deeper
// ones on the heap (never on the native stack).
template <class T>
class Levels {
public:
    bool empty() const { return size_ == 0; }
    T& back() { return size_ <= kInPlace ? near_[size_ - 1] : far_[size_ - kInPlace - 1]; }
    void push(const T& level) {
        if (size_ < kInPlace) {
            near_[size_] = level;
        } else {
            far_.push_back(level);
        }
        ++size_;
    }
    void pop() {
        if (size_ > kInPlace) far_.pop_back();
        --size_;
    }

private:
    static constexpr size_t kInPlace = 16;
    T near_[kInPlace];
    std::vector<T> far_;
    size_t size_ = 0;
};

}  // namespace json::detail
