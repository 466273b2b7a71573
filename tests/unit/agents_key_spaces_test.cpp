// The key spaces of the agent protocols: the fixed order names are distinct
// as the database compares them, and a universal agent's key begins with its
// name and ":" exactly when the database would find it so. ASCII texts only:
// they are compared without the database.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/key_spaces.hpp"
#include "dictionary/order_names.hpp"
#include "db/orders.hpp"

namespace {

TEST(AgentKeySpaces, FixedOrderNamesAreDistinctAsTheDatabaseCompares) {
    std::vector<std::pair<std::string, std::string>> folded;
    for (const char* name : dictionary::kOrderNames) {
        std::string form;
        ASSERT_TRUE(db::FoldTextKey(name, form, nullptr)) << name;
        for (const auto& [other, otherName] : folded) EXPECT_NE(form, other) << name << " and " << otherName;
        folded.emplace_back(form, name);
    }
}

TEST(AgentKeySpaces, UniversalQiwiKeysAreTheNameAndAColon) {
    using osmp::KeySpace;
    struct Case {
        std::string name, key;
        KeySpace space;
    };
    const std::vector<Case> cases = {
        {"AgentA", osmp::UniversalQiwiKeyPrefix("AgentA") + "T1", KeySpace::NamePrefixed},
        {"agenta", "AGENTA:t2", KeySpace::NamePrefixed},
        {"AgentA", "AgentA:", KeySpace::NamePrefixed},
        {"AgentA", "AgentA  :T1", KeySpace::NamePrefixed},  // as the name "AgentA  " compares
        {"AgentA  ", "AgentA:T1", KeySpace::NamePrefixed},
        {"A:B", "A:B:T1", KeySpace::NamePrefixed},
        {"AgentA", "AgentA:B:T1", KeySpace::NamePrefixed},
        {"A:B", "A:T1", KeySpace::Bare},
        {"AgentA", "T1", KeySpace::Bare},
        {"AgentA", "AgentA", KeySpace::Bare},
        {"AgentA", "AgentAB:T1", KeySpace::Bare},
        {"AgentA", "Agent:T1", KeySpace::Bare},
        {"AgentA", "x:AgentA:T1", KeySpace::Bare},
        {"AgentA", " AgentA:T1", KeySpace::Bare},  // a leading blank counts
        {"AgentA", "AgentA\t:T1", KeySpace::Bare},
        {"AgentA", "AgentA;T1", KeySpace::Bare},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(osmp::UniversalKeySpace(c.name, c.key, &error), c.space) << "'" << c.name << "' '" << c.key << "'";
    }
}

}  // namespace
