/*
 * Checks the content type guessed from a body's first bytes, one table row per kind of data. Each
 * row goes through http::DetectContentType and the answer must match in full, charset included.
 * Rows stand alone and share no state, so a new one can go anywhere in the table.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/sniff.hpp"

namespace {

using namespace std::string_literals;

TEST(DetectContentType, Table) {
    const std::string text = "text/plain; charset=utf-8";
    const std::string html = "text/html; charset=utf-8";
    const std::string binary = "application/octet-stream";
    struct Case {
        const char* name;
        std::string data;
        std::string type;
    };
    // Rows with zero bytes inside use the s suffix, since a plain literal would be cut at the
    // first zero: "\x00\x00\x00" would arrive empty and count as text. Literals such as "\x18"
    // "ftyp" are split because f is a hex digit and would otherwise join the escape. In the last
    // row the control byte is the 512th and still counts; after 600 letters it is the 601st and
    // does not.
    const std::vector<Case> cases = {
        {"empty", "", text},
        {"json object", "{}", text},
        {"json with line feed", "{\"result\":\"OK\"}\n", text},
        {"plain words", "OK", text},
        {"utf-8 text", "\xD0\x9F\xD1\x80\xD0\xB8", text},
        {"html tag", "<html><body>hi</body></html>", html},
        {"doctype after blanks", " \r\n\t<!DOCTYPE html><html>", html},
        {"tag case ignored", "<HtMl>", html},
        {"tag needs terminator", "<htmlx>", text},
        {"short tag with space", "<p class=x>", html},
        {"comment", "<!-- c -->", html},
        {"tag alone without terminator", "<br", text},
        {"xml declaration", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<response/>", "text/xml; charset=utf-8"},
        {"xml after blanks", "\n <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        {"pdf", "%PDF-1.4\n", "application/pdf"},
        {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
        {"utf-8 bom", "\xEF\xBB\xBFhello", text},
        {"utf-16be bom", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
        {"utf-16le bom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
        {"png", "\x89PNG\r\n\x1A\n\x00\x00"s, "image/png"},
        {"gif", "GIF89a....", "image/gif"},
        {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
        {"bmp", "BM....", "image/bmp"},
        {"webp", "RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
        {"wave", "RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
        {"mp4", "\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00" "mp42isom"s, "video/mp4"},
        {"zip", "PK\x03\x04....", "application/zip"},
        {"gzip", "\x1F\x8B\x08\x00", "application/x-gzip"},
        {"wasm", "\x00" "asm\x01\x00"s, "application/wasm"},
        {"ttf", "\x00\x01\x00\x00"s, "font/ttf"},
        {"control byte", "abc\x01", binary},
        {"nul bytes", "\x00\x00\x00"s, binary},
        // Only the first 512 bytes count.
        {"binary byte after 512", std::string(600, 'a') + "\x01", text},
        {"binary byte within 512", std::string(511, 'a') + "\x01", binary},
    };
    // The row's name is printed on failure, and the remaining rows still run.
    for (const auto& c : cases) EXPECT_EQ(http::DetectContentType(c.data), c.type) << c.name;
}

}  // namespace
