#include "text/charset.hpp"

#include <iconv.h>

#include <cerrno>
#include <cstring>

namespace text {

namespace {

bool Convert(const char* to, const char* from, std::string_view in, std::string& out, std::string* error) {
    out.clear();
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        if (error) *error = std::string("no converter from ") + from + " to " + to + ": " + std::strerror(errno);
        return false;
    }
    std::string result(in.size() * 3 + 4, '\0');  // a Windows-1251 byte takes at most 3 bytes of UTF-8
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char* dst = result.data();
    size_t dstLeft = result.size();
    const size_t rc = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    const int err = errno;
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1) || srcLeft != 0) {
        if (error) {
            const char* why = err == EILSEQ   ? "a character that is invalid or not representable"
                              : err == EINVAL ? "an incomplete character"
                                              : std::strerror(err);
            *error = std::string("cannot convert from ") + from + " to " + to + ", " + why + " at byte " +
                     std::to_string(in.size() - srcLeft);
        }
        return false;
    }
    result.resize(result.size() - dstLeft);
    out = std::move(result);
    return true;
}

}  // namespace

bool Utf8ToWin1251(std::string_view in, std::string& out, std::string* error) {
    return Convert("WINDOWS-1251", "UTF-8", in, out, error);
}

bool Win1251ToUtf8(std::string_view in, std::string& out, std::string* error) {
    return Convert("UTF-8", "WINDOWS-1251", in, out, error);
}

}  // namespace text
