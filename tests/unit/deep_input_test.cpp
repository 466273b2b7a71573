// Deeply nested input, read, written, copied and destroyed inside a fiber with
// the stack a request runs on: a reader that took a native call per level
// would overflow it here and crash the test.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fakes/in_fiber.hpp"
#include "log/redact.hpp"
#include "json/json.hpp"
#include "xml/reader.hpp"

namespace {

constexpr size_t kJsonLimit = 10000;

// A record whose members a deep document may fill or pass over.
struct Login {
    std::string Login;
    json::Raw Password;
};
template <json::Fields<Login> S, class V>
void JsonFields(S& s, V& v) {
    v("login", s.Login);
    v("password", s.Password);
}

// depth nested containers, the innermost empty: each level an array or an
// object (member "k") in turn from shape ("[", "{" or "[{" for both in turn).
std::string Nest(size_t depth, std::string_view shape) {
    std::string open, close;
    for (size_t i = 0; i < depth; ++i) {
        const char last = shape[i % shape.size()];
        const bool innermost = i + 1 == depth;
        if (last == '[') {
            open += innermost ? "[]" : "[";
            if (!innermost) close += ']';
        } else {
            open += innermost ? "{}" : "{\"k\":";
            if (!innermost) close += '}';
        }
    }
    return open + std::string(close.rbegin(), close.rend());
}

// Bracket depth 10,000 is read, one more level is refused with encoding/json's
// text, naming the bracket that went too deep, whatever the shape and however
// deep the rest; the checks, decodings into records and dynamic values, the
// value's copies, writing and destruction all run on the fiber's stack.
TEST(DeepInput, JsonNestingUpToTheLimitIsReadOnAFibersStack) {
    for (std::string_view shape : {"[", "{", "[{", "{["}) {
        for (size_t depth : {kJsonLimit - 1, kJsonLimit, kJsonLimit + 1, size_t{100000}}) {
            SCOPED_TRACE(std::string(shape) + " " + std::to_string(depth));
            const std::string doc = Nest(depth, shape);
            const bool within = depth <= kJsonLimit;
            // The first bracket past the limit: the shape's choice at that level.
            const std::string refused =
                std::string("invalid character '") + shape[kJsonLimit % shape.size()] + "' exceeded max depth";
            // Blank space after the value gives its dynamic decoding the budget
            // a level takes.
            const std::string padded = doc + std::string(depth * 16, ' ');
            testenv::RunInFiber([&] {
                for (auto mode : {json::Mode::Lenient, json::Mode::Strict}) {
                    std::string error;
                    json::Value any;
                    EXPECT_EQ(json::Unmarshal(padded, any, mode, &error), within) << error;
                    EXPECT_EQ(error, within ? "" : refused);
                    if (within) {
                        EXPECT_EQ(json::Encode(any), doc);
                        json::Value copy = any;
                        EXPECT_EQ(json::Encode(copy), doc);
                        copy = json::Value{};  // the copy destroyed while the original lives
                        json::Value moved = std::move(any);
                        EXPECT_EQ(json::Encode(moved), doc);
                    }

                    // The same document as a member a record reads, and as one it passes over.
                    for (const char* name : {"password", "other"}) {
                        const std::string body =
                            std::string("{\"login\":\"ann\",\"") + name + "\":" + doc + "}";
                        Login login;
                        error.clear();
                        const bool read = json::Unmarshal(body, login, mode, &error);
                        // One level more for the record around the document.
                        EXPECT_EQ(read, depth < kJsonLimit) << error;
                        if (read) {
                            EXPECT_EQ(login.Login, "ann");
                            EXPECT_EQ(login.Password.text, std::string(name) == "password" ? doc : "");
                        } else {
                            const char outer = shape[(kJsonLimit - 1) % shape.size()];
                            EXPECT_EQ(error, std::string("invalid character '") + outer + "' exceeded max depth");
                            EXPECT_EQ(login.Login, "");
                        }
                    }
                }
                // The first value of a stream, as the stream reader takes it.
                json::Raw first;
                std::string error;
                EXPECT_EQ(json::DecodeFirst(doc + " trailing", first, json::Mode::Lenient, &error), within);
                EXPECT_EQ(error, within ? "" : refused);
                EXPECT_EQ(first.text, within ? doc : "");
                // A text cut short inside the nesting ends the text before the limit does.
                if (!within) {
                    const std::string cut = doc.substr(0, doc.size() / 200);
                    EXPECT_FALSE(json::Unmarshal(cut, first, json::Mode::Lenient, &error));
                    EXPECT_EQ(error, "unexpected end of JSON input");
                }
            });
        }
    }
}

// Containers of either kind side by side at one level, at every level across
// the first hundreds: each is read as what it is, whatever was open at its
// level before it.
TEST(DeepInput, JsonSiblingsOfEitherKindAtEveryLevel) {
    struct Case {
        const char* siblings;
        const char* error;  // empty: read
    };
    const Case cases[] = {
        {R"({"a":1},[1,2],{"b":[]})", ""},
        {R"([1,2],{"a":1},[3])", ""},
        {R"({"a":1},[1:2])", "invalid character ':' after array element"},
        {R"([1],{"a",1})", "invalid character ',' after object key"},
        {R"([1],{"a":1]})", "invalid character ']' after object key:value pair"},
    };
    testenv::RunInFiber([&] {
        for (size_t depth = 0; depth < 200; ++depth) {
            for (const Case& c : cases) {
                const std::string text = std::string(depth + 1, '[') + c.siblings + std::string(depth + 1, ']');
                json::Value v;
                std::string error;
                EXPECT_EQ(json::Unmarshal(text, v, json::Mode::Strict, &error), *c.error == 0) << depth << " " << text;
                EXPECT_EQ(error, c.error) << depth;
                if (*c.error == 0) {
                    EXPECT_EQ(json::Encode(v), text);
                }
            }
        }
    });
}

// A deep document written again for the log: its credential members hidden
// at every level, on the fiber's stack; a document the decoder refuses is
// scanned as text instead, its credentials hidden all the same.
TEST(DeepInput, DeepDocumentsAreRedactedOnAFibersStack) {
    auto document = [](size_t depth) {
        std::string text;
        for (size_t i = 0; i < depth; ++i) text += "{\"password\":\"p\",\"next\":[";
        text += "0";
        for (size_t i = 0; i < depth; ++i) text += "]}";
        return text;
    };
    // 2,000 of each (4,000 levels) decode within the budget a text this size
    // gives; 60,000 (120,000 levels) are refused and scanned as text.
    for (size_t depth : {size_t{100}, size_t{2000}, size_t{60000}}) {
        SCOPED_TRACE(depth);
        const std::string text = document(depth);
        testenv::RunInFiber([&] {
            const std::string redacted = logging::Redact(text);
            EXPECT_EQ(redacted.find("\"p\""), std::string::npos);
            size_t hidden = 0;
            for (size_t at = redacted.find("\"password\":\"***\""); at != std::string::npos;
                 at = redacted.find("\"password\":\"***\"", at + 1))
                ++hidden;
            EXPECT_EQ(hidden, depth);

            json::Value value;
            if (2 * depth <= kJsonLimit) {
                ASSERT_TRUE(json::Unmarshal(text, value, json::Mode::Strict));
                logging::RedactJson(value);
                EXPECT_EQ(json::Encode(value), redacted);
            }
        });
    }
}

// The XML reader keeps its open elements on a list of its own and refuses
// more than 256 of them; the deepest tree it reads is destroyed on the
// fiber's stack too.
TEST(DeepInput, XmlNestingIsBoundedOnAFibersStack) {
    for (size_t depth : {size_t{255}, size_t{256}, size_t{257}, size_t{100000}}) {
        SCOPED_TRACE(depth);
        std::string body;
        for (size_t i = 0; i < depth; ++i) body += "<a>";
        body += "x";
        for (size_t i = 0; i < depth; ++i) body += "</a>";
        testenv::RunInFiber([&] {
            xml::Element root;
            std::string error;
            EXPECT_EQ(xml::Parse(body, root, &error), depth <= 256) << error;
            if (depth <= 256) {
                const xml::Element* e = &root;
                size_t levels = 1;
                while (!e->children.empty()) {
                    e = &e->children.front();
                    ++levels;
                }
                EXPECT_EQ(levels, depth);
                EXPECT_EQ(e->text, "x");
            } else {
                EXPECT_EQ(error, "XML nested deeper than 256 elements");
            }
        });
    }
}

}  // namespace
