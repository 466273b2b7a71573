/*
 * Guesses a media type from the first bytes of some content. DetectContentType cuts the input to a
 * fixed length, makes a second view without leading white space, and walks a table of signatures
 * in order, letting the kind of each entry choose the matcher and the view it gets. The first hit
 * gives the type. The text test closes the table as a catch-all, so only data with binary control
 * bytes falls through to the generic type.
 */
#include "http/sniff.hpp"

#include <cstdint>

namespace http {

namespace {

// Bytes beyond this are never looked at, so a text verdict says nothing about the rest of a longer
// body.
constexpr size_t kSniffLen = 512;

bool IsWhitespace(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }
// Keeps a short tag from matching a longer one: "<B" does not match "<BODY>", because "O" is no
// terminator. The order of such tags in the table therefore doesn't matter.
bool IsTagTerminator(unsigned char b) { return b == ' ' || b == '>'; }

// Html, MaskedSkipWs and Text are tried on the data without its leading white space; the others
// need their bytes at fixed offsets from the true start.
enum class Kind { Html, Exact, Masked, MaskedSkipWs, Mp4, Text };

struct Signature {
    Kind kind;
    // Written with the sv suffix, so zero bytes inside a pattern count towards its length. For the
    // masked kinds it must be zero wherever the mask is zero, or it can never match. Mp4 and Text
    // leave it empty.
    std::string_view pattern;
    std::string_view mask;  // same length as pattern, for the masked kinds
    const char* type;
};

using namespace std::string_view_literals;

// Order matters: the first signature that matches decides.
const Signature kSignatures[] = {
    {Kind::Html, "<!DOCTYPE HTML"sv, {}, "text/html; charset=utf-8"},
    {Kind::Html, "<HTML"sv, {}, "text/html; charset=utf-8"},
    {Kind::Html, "<HEAD"sv, {}, "text/html; charset=utf-8"},
    {Kind::Html, "<SCRIPT"sv, {}, "text/html; charset=utf-8"},
    {Kind::Html, "<IFRAME"sv, {}, "text/html; charset=utf-8"},
    {Kind::Html, "<H1"sv, {}, "text/html; charset=utf-8"},
    {Kind::Html, "<DIV"sv, {}, "text/html; charset=utf-8"},
    {Kind::Html, "<FONT"sv, {}, "text/html; charset=utf-8"},
    {Kind::Html, "<TABLE"sv, {}, "text/html; charset=utf-8"},
    {Kind::Html, "<A"sv, {}, "text/html; charset=utf-8"},
    {Kind::Html, "<STYLE"sv, {}, "text/html; charset=utf-8"},
    {Kind::Html, "<TITLE"sv, {}, "text/html; charset=utf-8"},
    {Kind::Html, "<B"sv, {}, "text/html; charset=utf-8"},
    {Kind::Html, "<BODY"sv, {}, "text/html; charset=utf-8"},
    {Kind::Html, "<BR"sv, {}, "text/html; charset=utf-8"},
    {Kind::Html, "<P"sv, {}, "text/html; charset=utf-8"},
    {Kind::Html, "<!--"sv, {}, "text/html; charset=utf-8"},
    {Kind::MaskedSkipWs, "<?xml"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "text/xml; charset=utf-8"},
    {Kind::Exact, "%PDF-"sv, {}, "application/pdf"},
    {Kind::Exact, "%!PS-Adobe-"sv, {}, "application/postscript"},

    // Byte-order marks.
    {Kind::Masked, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {Kind::Masked, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
    {Kind::Masked, "\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"},

    // Images.
    {Kind::Exact, "\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    {Kind::Exact, "\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    {Kind::Exact, "BM"sv, {}, "image/bmp"},
    {Kind::Exact, "GIF87a"sv, {}, "image/gif"},
    {Kind::Exact, "GIF89a"sv, {}, "image/gif"},
    {Kind::Masked, "RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"},
    {Kind::Exact, "\x89PNG\x0D\x0A\x1A\x0A"sv, {}, "image/png"},
    {Kind::Exact, "\xFF\xD8\xFF"sv, {}, "image/jpeg"},

    // Audio and video.
    {Kind::Masked, ".snd"sv, "\xFF\xFF\xFF\xFF"sv, "audio/basic"},
    {Kind::Masked, "FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {Kind::Masked, "ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"},
    {Kind::Masked, "OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"},
    {Kind::Masked, "MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"},
    {Kind::Masked, "RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {Kind::Masked, "RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
    {Kind::Mp4, {}, {}, "video/mp4"},
    {Kind::Exact, "\x1A\x45\xDF\xA3"sv, {}, "video/webm"},

    // Fonts.
    {Kind::Masked,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     "application/vnd.ms-fontobject"},
    {Kind::Exact, "\x00\x01\x00\x00"sv, {}, "font/ttf"},
    {Kind::Exact, "OTTO"sv, {}, "font/otf"},
    {Kind::Exact, "ttcf"sv, {}, "font/collection"},
    {Kind::Exact, "wOFF"sv, {}, "font/woff"},
    {Kind::Exact, "wOF2"sv, {}, "font/woff2"},

    // Archives.
    {Kind::Exact, "\x1F\x8B\x08"sv, {}, "application/x-gzip"},
    {Kind::Exact, "PK\x03\x04"sv, {}, "application/zip"},
    {Kind::Exact, "Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
    {Kind::Exact, "Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"},
    {Kind::Exact, "\x00\x61\x73\x6D"sv, {}, "application/wasm"},

    {Kind::Text, {}, {}, "text/plain; charset=utf-8"},  // must stay last
};

// The tag must be in upper case; the data may be in either. One byte more than the tag is
// required, for the terminator: "<html>" matches "<HTML", but "<html" at the end of the data
// doesn't.
bool MatchHtml(std::string_view data, std::string_view tag) {
    if (data.size() < tag.size() + 1) return false;
    for (size_t i = 0; i < tag.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(tag[i]);
        unsigned char d = static_cast<unsigned char>(data[i]);
        // Clearing bit 0x20 turns "h" (0x68) into "H" (0x48). It is done only where the tag has a
        // letter: on the "1" of "<H1" it would turn 0x31 into 0x11 and spoil the match.
        if (b >= 'A' && b <= 'Z') d &= 0xDF;  // ASCII upper case
        if (b != d) return false;
    }
    return IsTagTerminator(static_cast<unsigned char>(data[tag.size()]));
}

// The mask is applied to the data only, then compared with the pattern. In the RIFF entries the
// four zero mask bytes skip the length field, so any length matches. Data shorter than the pattern
// never does.
bool MatchMasked(std::string_view data, std::string_view pattern, std::string_view mask) {
    if (pattern.size() != mask.size() || data.size() < pattern.size()) return false;
    for (size_t i = 0; i < pattern.size(); ++i)
        if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
            static_cast<unsigned char>(pattern[i]))
            return false;
    return true;
}

// Needs at least four bytes. The casts to unsigned keep a byte of 0x80 or above from being
// sign-extended into the higher ones; 00 00 00 18 gives 24.
uint32_t BigEndian32(std::string_view d) {
    return (uint32_t(static_cast<unsigned char>(d[0])) << 24) | (uint32_t(static_cast<unsigned char>(d[1])) << 16) |
           (uint32_t(static_cast<unsigned char>(d[2])) << 8) | uint32_t(static_cast<unsigned char>(d[3]));
}

// Looks for a leading "ftyp" box that names a brand beginning with "mp4". The 12 bytes required
// are the box size, the box type and the major brand.
bool MatchMp4(std::string_view data) {
    if (data.size() < 12) return false;
    uint32_t box_size = BigEndian32(data);
    // The whole box must lie within the bytes examined. With a size that is a multiple of 4, this
    // also keeps every read in the loop below in range. A size of 8 or less leaves the loop
    // nothing to visit, so the result is false.
    if (data.size() < box_size || box_size % 4 != 0) return false;
    if (data.substr(4, 4) != "ftyp") return false;
    // Brands are four bytes each, of which three are compared, so "mp41" and "mp42" both count. A
    // box of 24 bytes is tested at offsets 8, 16 and 20.
    for (size_t st = 8; st < box_size; st += 4) {
        if (st == 12) continue;  // the major brand's version number
        if (data.substr(st, 3) == "mp4") return true;
    }
    return false;
}

// Refuses control bytes that don't occur in text, but lets tab, line feed, form feed, carriage
// return and escape (0x1B) through. Bytes from 0x80 up pass unchecked, so this doesn't prove valid
// UTF-8. Empty data passes, which makes an empty body plain text.
bool MatchText(std::string_view data) {
    for (unsigned char b : data)
        if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return false;
    return true;
}

}  // namespace

std::string DetectContentType(std::string_view data) {
    if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
    size_t first_non_ws = 0;
    while (first_non_ws < data.size() && IsWhitespace(static_cast<unsigned char>(data[first_non_ws]))) ++first_non_ws;
    // If everything is white space this is an empty view, which substr allows at exactly the end.
    std::string_view trimmed = data.substr(first_non_ws);

    for (const auto& sig : kSignatures) {
        bool hit = false;
        switch (sig.kind) {
            case Kind::Html: hit = MatchHtml(trimmed, sig.pattern); break;
            // Compared from the true start: " %PDF-" with a leading space is no PDF and ends up as
            // plain text. Data shorter than the pattern gives a shorter view, which is unequal.
            case Kind::Exact: hit = data.substr(0, sig.pattern.size()) == sig.pattern; break;
            case Kind::Masked: hit = MatchMasked(data, sig.pattern, sig.mask); break;
            case Kind::MaskedSkipWs: hit = MatchMasked(trimmed, sig.pattern, sig.mask); break;
            case Kind::Mp4: hit = MatchMp4(data); break;
            case Kind::Text: hit = MatchText(trimmed); break;
        }
        if (hit) return sig.type;
    }
    return "application/octet-stream";
}

}  // namespace http
