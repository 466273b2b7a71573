// deploy/payment_systems.json, the template of the payment systems the server
// supports: one entry for every settings entry the code reads, listing every
// item read from it with a description, and nothing that nothing reads. The
// names come from the code's own lists: the provider table, the agents'
// entries and the agent servers' name table.

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agents/entry_items.hpp"
#include "agents/osmp_server/server.hpp"
#include "dictionary/payment_system.hpp"
#include "fakes/portal_process.hpp"
#include "fakes/test_env.hpp"
#include "json/json.hpp"
#include "payments/payments.hpp"

namespace {

using Catalogue = std::map<std::string, std::set<std::string>>;

// What the code reads: an entry name may serve a provider and an agent
// server at once ("Sberbank"), so its items are joined.
Catalogue readByTheCode() {
    Catalogue read;
    const auto add = [&read](const std::vector<core::EntryItems>& entries) {
        for (const core::EntryItems& entry : entries) {
            std::set<std::string>& items = read[entry.name];
            items.insert(std::begin(core::kEveryEntryItems), std::end(core::kEveryEntryItems));
            items.insert(entry.items.begin(), entry.items.end());
        }
    };
    add(payments::ProviderEntryItems());
    add(osmp::AgentEntryItems());
    return read;
}

core::PaymentSystems shippedTemplate() {
    core::PaymentSystems file;
    std::string error;
    EXPECT_TRUE(json::Unmarshal(testenv::ReadFile(testenv::SourceDir() + "/deploy/payment_systems.json"), file,
                                json::Mode::Strict, &error))
        << error;
    return file;
}

TEST(PaymentSystemsTemplate, EveryEntryAndItemTheCodeReadsAndNoOther) {
    const Catalogue read = readByTheCode();
    const core::PaymentSystems file = shippedTemplate();
    ASSERT_FALSE(file.empty());

    Catalogue shipped;
    for (const core::PaymentSystem& entry : file) {
        SCOPED_TRACE(entry.Name);
        EXPECT_TRUE(shipped.emplace(entry.Name, std::set<std::string>{}).second) << "entry listed twice";
        for (const core::PaymentSystemData& item : entry.Data) {
            EXPECT_TRUE(shipped[entry.Name].insert(item.Name).second) << "item listed twice: " << item.Name;
            EXPECT_FALSE(item.Description.empty()) << "item without a description: " << item.Name;
        }
    }

    for (const auto& [name, items] : read) {
        SCOPED_TRACE(name);
        auto it = shipped.find(name);
        if (it == shipped.end()) {
            ADD_FAILURE() << "entry missing from the template";
            continue;
        }
        for (const std::string& item : items)
            EXPECT_TRUE(it->second.count(item)) << "item missing from the template: " << item;
        for (const std::string& item : it->second)
            EXPECT_TRUE(items.count(item)) << "item that nothing reads: " << item;
    }
    for (const auto& entry : shipped)
        EXPECT_TRUE(read.count(entry.first)) << "entry that nothing reads: " << entry.first;
}

// The agents' list covers the agent servers' name table, each of its entries
// with the items the agent servers read.
TEST(PaymentSystemsTemplate, TheAgentsListCoversTheAgentServersNameTable) {
    const Catalogue read = readByTheCode();
    for (const std::string& name : osmp_server::ListenerEntryNames()) {
        SCOPED_TRACE(name);
        auto it = read.find(name);
        ASSERT_NE(it, read.end());
        for (const char* item : osmp_server::kListenerItems) EXPECT_TRUE(it->second.count(item)) << item;
    }
}

}  // namespace
