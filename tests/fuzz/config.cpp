// The configuration file reader: what it reads is a list of keys of the
// allowed characters, and a text it refuses names the line.

#include <string>

#include "config/config.hpp"
#include "fuzz_target.hpp"

FUZZ_TARGET(config) {
    config::Pairs pairs;
    std::string error;
    if (!config::Parse(data, pairs, &error)) {
        FUZZ_CHECK(error.rfind("unparsable line ", 0) == 0);
        FUZZ_CHECK(pairs.empty());
        return;
    }
    for (const auto& [key, value] : pairs) {
        FUZZ_CHECK(!key.empty());
        FUZZ_CHECK(key.find_first_of("= \t\r\n#\"'") == std::string::npos);
        FUZZ_CHECK(value.size() <= data.size());
    }
    // Each pair written back in double quotes reads back the same.
    std::string text;
    for (const auto& [key, value] : pairs) {
        text += key + "=\"";
        for (char c : value) {
            if (c == '"' || c == '\\') text += '\\';
            if (c == '\n') {
                text += "\\n";
                continue;
            }
            if (c == '\r') {
                text += "\\r";
                continue;
            }
            text += c;
        }
        text += "\"\n";
    }
    config::Pairs again;
    FUZZ_CHECK(config::Parse(text, again, &error));
    FUZZ_CHECK(again == pairs);
}
