#pragma once
// Deployment settings: a key=value file copied into the process environment.
// The environment is read by name only at start-up: config/settings.hpp reads
// it once into each part's typed record, and nothing reads it while requests run.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace config {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Parses the file's text. Accepted per line: blank lines, lines starting with
// "#", and KEY=VALUE with an optional leading "export ". The value may be
// wrapped in single quotes (taken literally) or double quotes (with the escapes
// \n, \" and backslash); an unquoted value is taken as it stands, trailing blanks removed.
// Any other line makes the whole text fail: *error is "unparsable line N: "
// and what is wrong with it.
bool Parse(std::string_view text, Pairs& out, std::string* error);

// Reads and parses the file, then sets each pair in the environment unless the
// environment already holds the key (even with an empty value); keys, when
// given, receives the file's keys in file order. When the file cannot be read
// or parsed, nothing is set and *error is the reason: the system's text of
// the error (strerror: a missing file, a directory, no permission) or the
// parse error.
bool LoadFile(const std::string& path, std::string* error, std::vector<std::string>* keys = nullptr);

// The environment value of the key, or "" when unset.
std::string Get(std::string_view key);
// Whether the key is set (possibly to an empty value).
bool IsSet(std::string_view key);

}  // namespace config
