// The payment-system settings: lookups, and the reload from a fake core with
// the hand-off of each list on the agent gateway's channel.

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <mutex>

#include "core/client.hpp"
#include "core/settings.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/settings.hpp"
#include "log/log.hpp"

namespace {

using fakes::FakeServer;

using namespace std::chrono_literals;

// Checks the process-wide list of payment systems from two sides: what the lookups answer for a
// list installed directly, and how a load from a fake core replaces that list and sends it over a
// channel. Entry builds list items from name and value pairs, so a case spells out just the
// parameters it depends on. Because the list outlives a test, a test that reads it first installs
// its own or has a load replace it. A load blocks until its list is received, which is why the
// reload tests run it on a second thread.
core::PaymentSystem Entry(int64_t id, int64_t group, std::string name,
                          std::vector<std::pair<std::string, std::string>> params) {
    core::PaymentSystem ps;
    ps.ID = id;
    ps.GroupID = group;
    ps.Name = std::move(name);
    // The value comes before the name here, the reverse of the pair. Both are strings, so a swap
    // would still compile and lookups by name would miss. Order and duplicates are kept, and some
    // cases below rely on both.
    for (auto& [n, v] : params) ps.Data.push_back({0, id, v, n, ""});
    return ps;
}

TEST(PaymentSystemLookups, EmptyBeforeFirstLoad) {
    core::SetPaymentSystemsForTests({});
    // A miss still gives something that can be dereferenced; the caller tells it from a hit by the
    // ID of 0.
    EXPECT_EQ(core::GetPaymentSystem("QIWI", {})->ID, 0);
    core::PaymentSystem ps;
    std::string error;
    EXPECT_FALSE(core::GetPaymentSystemViaID(7, ps, &error));
    EXPECT_EQ(error, "Payment system with id: 7 not found");
    EXPECT_TRUE(core::GetAllPaymentSystems().empty());
}

TEST(PaymentSystemLookups, FirstQualifyingEntryWins) {
    core::SetPaymentSystemsForTests({
        Entry(1, 0, "QIWI", {{"Enabled", "no"}}),
        Entry(2, 0, "QIWI", {{"Enabled", "yes"}}),
        Entry(3, 5, "Tinkoff", {{"Enabled", "yes"}}),
        Entry(4, 0, "Tinkoff", {{"Enabled", "yes"}}),
        Entry(5, 0, "Sber", {{"Enabled", "Yes"}, {"Enabled", "yes"}}),
        Entry(6, 5, "Only5", {{"Enabled", "yes"}}),
    });
    struct Case {
        std::string name;
        std::vector<int64_t> groups;
        int64_t want;
    };
    // Each row is decided by list order. For groups {9}, entry 3 is passed over because it belongs
    // to group 5, and entry 4 of group 0 answers; for {5, 9} entry 3 qualifies and comes first.
    // Entry 5 stays disabled because its first Enabled is "Yes", which is not exactly "yes", and
    // the second one does not count.
    for (const auto& c : std::vector<Case>{{"QIWI", {}, 2},
                                           {"qiwi", {}, 0},
                                           {"Tinkoff", {5, 9}, 3},
                                           {"Tinkoff", {9}, 4},
                                           {"Tinkoff", {}, 4},
                                           {"Sber", {}, 0},
                                           {"Only5", {}, 0},
                                           {"Only5", {5}, 6}}) {
        EXPECT_EQ(core::GetPaymentSystem(c.name, c.groups)->ID, c.want) << c.name;
    }
    core::PaymentSystem ps;
    ASSERT_TRUE(core::GetPaymentSystemViaID(1, ps, nullptr));  // disabled entries too
    EXPECT_EQ(ps.Name, "QIWI");
    ASSERT_TRUE(core::GetPaymentSystemViaID(6, ps, nullptr));  // any group
    EXPECT_EQ(core::GetAllPaymentSystems().size(), 6u);
}

// A request reads the entry it was given to the end, though a reload replaces
// the list meanwhile.
TEST(PaymentSystemLookups, AnEntryHeldOutlivesAReload) {
    core::SetPaymentSystemsForTests({Entry(2, 0, "QIWI", {{"Enabled", "yes"}, {"Login", "old"}})});
    const auto held = core::GetPaymentSystem("QIWI", {});
    core::SetPaymentSystemsForTests({Entry(3, 0, "QIWI", {{"Enabled", "yes"}, {"Login", "new"}})});
    EXPECT_EQ(held->ID, 2);
    EXPECT_EQ(held->Find("Login"), "old");
    EXPECT_EQ(core::GetPaymentSystem("QIWI", {})->Find("Login"), "new");
    // Replacing the list a second time, now with an empty one, shows that the held entry does not
    // lean on the list that directly followed its own.
    core::SetPaymentSystemsForTests({});
    EXPECT_EQ(held->Name, "QIWI");
}

TEST(PaymentSystemLookups, ParameterReads) {
    auto ps = Entry(1, 0, "X",
                    {{"Enabled", "yes"},
                     {"Empty", ""},
                     {"Is recurrent available", "yes"},
                     {"Payment fees(Percent)", "2.5"},
                     {"Payment fees(Percent)", "9"}});
    // A missing parameter and an empty one both read as "", so Find alone cannot tell them apart.
    EXPECT_EQ(ps.Find("Missing"), "");
    EXPECT_EQ(ps.Find("Empty"), "");
    EXPECT_TRUE(ps.FindIsRecurrentAvailable());
    // Starting from -1 proves that the call writes the fee. Of the two fee parameters the first
    // wins, giving 2.5 and not 9; 2.5 has an exact float form, so comparing for equality is sound.
    float fee = -1;
    std::string error;
    EXPECT_TRUE(ps.GetPaymentFee(fee, &error));
    EXPECT_EQ(fee, 2.5f);
    // On the first pass fee still holds 2.5 from the read above, so the 0 shows that a failed read
    // overwrites it. The whole text has to be a number: a decimal comma or a leading space is
    // refused.
    for (std::string bad : {"", "2,5", " 2"}) {
        auto b = Entry(1, 0, "X", {{"Payment fees(Percent)", bad}});
        EXPECT_FALSE(b.GetPaymentFee(fee, &error)) << bad;
        EXPECT_EQ(fee, 0.0f);
    }
    auto none = Entry(1, 0, "X", {});
    EXPECT_FALSE(none.GetPaymentFee(fee, &error));
    EXPECT_EQ(error, "Payment fee is not specified");
}

class SettingsReload : public ::testing::Test {
protected:
    void SetUp() override {
        testenv::SetSetting("core_token", "t");
        channel = std::make_shared<core::SettingsChannel>();
        core::SetBaseAddress("127.0.0.1", std::to_string(fake.Port()));
        core::SetReloadSettingsChannels({channel});
    }
    // The channel list is process-wide. Left registered, this test's channel would make a later
    // load wait for a receiver that is gone.
    void TearDown() override { core::SetReloadSettingsChannels({}); }

    // One load in the background; what the channel got, if anything, within a short wait.
    std::optional<core::PaymentSystems> LoadAndReceive() {
        auto load = std::async(std::launch::async, [] { core::GetPaymentSystems(); });
        // The wait tells the two outcomes apart: a load with nothing to send returns within 300
        // ms, while one with a list is still blocked handing it over.
        if (load.wait_for(300ms) == std::future_status::ready) return std::nullopt;  // nothing was sent
        // Receiving has to come before load.wait(), since the load cannot finish until its list is
        // taken; the other order would deadlock.
        core::PaymentSystems got = channel->Receive();
        load.wait();
        return got;
    }
    FakeServer fake;
    std::shared_ptr<core::SettingsChannel> channel;
};

TEST_F(SettingsReload, RepliesReplaceOrKeepTheListAndHandItOver) {
    core::SetPaymentSystemsForTests({Entry(9, 0, "Old", {})});
    struct Case {
        int status;
        std::string body;
        size_t want_size;  // list size afterwards
        bool sent;
    };
    // The cases run in order on one list, each starting from what the last one left. The first
    // reply gives two entries despite the trailing text; a lone object or an empty body keeps two
    // and still hands them over; a 500 keeps them and sends nothing; null empties the list.
    std::vector<Case> cases{
        {200, "[{\"id\":1,\"NAME\":\"A\",\"data\":[{\"name\":\"Enabled\",\"value\":\"yes\"}]},{\"id\":2}] trailing", 2,
         true},
        {200, "{\"id\":3}", 2, true},
        {200, "", 2, true},
        {200, "[1, {\"id\":\"x\", \"name\":\"B\"}]", 2, true},
        {500, "[]", 2, false},
        {200, "null", 0, true},
    };
    for (const auto& c : cases) {
        fake.Script("GET", "/api/settings/payment_systems", {c.status, c.body});
        auto got = LoadAndReceive();
        EXPECT_EQ(got.has_value(), c.sent) << c.body;
        EXPECT_EQ(core::GetAllPaymentSystems().size(), c.want_size) << c.body;
        if (got) { EXPECT_EQ(got->size(), c.want_size) << c.body; }
    }
    auto reqs = fake.Requests("/api/settings/payment_systems");
    // One request per case, the 500 included, so a failed load is not retried.
    ASSERT_EQ(reqs.size(), cases.size());
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].headers.Get("Cookie"), "token=t");
}

TEST_F(SettingsReload, DecodedEntriesAndWrongTypedMembers) {
    // One member of the wrong type does not spoil its entry: group_id is text here, yet the name
    // and the Enabled parameter are still read. The name is found under "NAME" as well as under
    // "name", which the next test uses.
    fake.Script("GET", "/api/settings/payment_systems",
                {200, "[{\"id\":1,\"NAME\":\"A\",\"group_id\":\"5\",\"data\":[{\"name\":\"Enabled\",\"value\":\"yes\"}]}, 7]"});
    auto got = LoadAndReceive();
    ASSERT_TRUE(got);
    auto list = core::GetAllPaymentSystems();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].Name, "A");
    EXPECT_EQ(list[0].GroupID, 0);  // wrong type: left at zero
    EXPECT_TRUE(list[0].FindIsEnabled());
    EXPECT_EQ(list[1].ID, 0);  // not an object: an entry of zeros
}

TEST_F(SettingsReload, LookupsAnswerWhileTheReceiverHasNotTakenTheList) {
    fake.Script("GET", "/api/settings/payment_systems",
                {200, "[{\"id\":4,\"name\":\"Q\",\"data\":[{\"name\":\"Enabled\",\"value\":\"yes\"}]}]"});
    auto load = std::async(std::launch::async, [] { core::GetPaymentSystems(); });
    ASSERT_EQ(load.wait_for(300ms), std::future_status::timeout);  // waiting on the channel
    // The new list must be in place before the send begins, and no lock that the lookups need may
    // be held during it. Otherwise these reads would see the old list or hang behind the receiver.
    EXPECT_EQ(core::GetPaymentSystem("Q", {})->ID, 4);
    EXPECT_EQ(core::GetAllPaymentSystems().size(), 1u);
    channel->Receive();
    load.wait();
}

TEST_F(SettingsReload, UnreachableCoreChangesNothing) {
    core::SetPaymentSystemsForTests({Entry(9, 0, "Old", {})});
    // Nothing is expected to listen on port 1, so the connection fails; the old entry must stay
    // and nothing may be sent on the channel.
    core::SetBaseAddress("127.0.0.1", "1");
    EXPECT_FALSE(LoadAndReceive());
    EXPECT_EQ(core::GetAllPaymentSystems().size(), 1u);
}

}  // namespace
