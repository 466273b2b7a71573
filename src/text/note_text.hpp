#pragma once
// Text into a fixed buffer, cut at its end: what a signal handler may build a
// line with (no allocation, no locale, async-signal-safe).

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace text {

struct NoteText {
    char* out;
    std::size_t cap;
    std::size_t size = 0;
    void add(const char* text, std::size_t n) {
        for (std::size_t i = 0; i < n && size < cap; ++i) out[size++] = text[i];
    }
    void add(const char* text) { add(text, std::strlen(text)); }
    void number(std::uint64_t v, unsigned base = 10) {
        char digits[24];
        std::size_t n = 0;
        do {
            digits[n++] = "0123456789abcdef"[v % base];
            v /= base;
        } while (v != 0);
        while (n > 0 && size < cap) out[size++] = digits[--n];
    }
};

}  // namespace text
