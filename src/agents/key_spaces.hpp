#pragma once
// Which (order name, transaction key) pairs an agent protocol may write and
// look up, so that no protocol reaches another's orders.
//
// A protocol of a fixed order name (dictionary::kOrderNames) owns every key
// under that name: the names are distinct as the database compares them, no
// other protocol files orders under one of them, and the universal protocols
// refuse them as path names (UniversalOrderNameAllowed). Whatever prefix,
// separator or joined fields make its keys, they stay under its own name.
//
// The two universal protocols file under a name the agent puts in the path,
// so both may file under one name N. The key keeps them apart: universal
// QIWI's keys are N, ":" and the agent's txn_id (UniversalQiwiKeyPrefix);
// universal Uzpaynet's are the agent's transactionId alone, none of which may
// begin with N and ":" as the database compares texts (UniversalKeySpace).

#include <string>

namespace osmp {

// What universal QIWI puts before the agent's txn_id under that name.
std::string UniversalQiwiKeyPrefix(const std::string& name);

enum class KeySpace {
    Bare,          // not universal QIWI's under that name: universal Uzpaynet's own
    NamePrefixed,  // universal QIWI's form under that name
    Unknown,       // not compared (a text that is not ASCII while the database does not answer)
};

// Whether `key`, under the order name `name`, begins with the name and ":"
// as the database compares texts (utf8mb4_general_ci: letter case and
// accents aside, blanks before the ":" aside as the name's trailing blanks
// are), that is whether universal QIWI may write it under that name.
KeySpace UniversalKeySpace(const std::string& name, const std::string& key, std::string* error);

}  // namespace osmp
