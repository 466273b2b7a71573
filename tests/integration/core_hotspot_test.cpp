// The hotspot operations against a fake core on loopback: requests, how each
// reply is read, refusals and an unreachable core.

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fakes/log_capture.hpp"
#include "core/client.hpp"
#include "core/hotspot.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/process.hpp"
#include "fakes/settings.hpp"
#include "log/log.hpp"

namespace {

using testenv::LogCapture;

using fakes::FakeServer;
using Lines = std::vector<std::pair<logging::Level, std::string>>;


// Each test scripts a reply on the fake server, calls the core client functions directly, then
// checks the returned result along with the request the fake recorded or the lines that were
// logged. GoogleTest builds a new fixture object per test, so scripted replies and recorded
// requests start afresh each time. The client's address and token are set through free functions
// instead of an object, so SetUp has to set them again before every test. A reply must be scripted
// before the call that is to receive it.
class CoreHotspot : public ::testing::Test {
protected:
    void SetUp() override {
        testenv::SetSetting("core_token", "tok");
        core::SetBaseAddress("127.0.0.1", std::to_string(fake.Port()));
    }
    // Fills in only the text fields. The tariff id, update time and flags keep their defaults,
    // which lets the request check below show how unset fields are sent.
    static core::HotSpotUser Record() {
        core::HotSpotUser u;
        u.Login = "79001234567";
        u.Password = "pw";
        u.Key = "key-1";
        u.IPaddress = "10.0.0.7";
        return u;
    }
    FakeServer fake;
};

TEST_F(CoreHotspot, SessionOperationsPostTheRecordAndReadTheUserId) {
    struct Case {
        core::HSResult (*op)(const core::HotSpotUser&);
        const char* path;
    };
    const Case ops[] = {
        {core::AddUserHStariff, "/api/settings/add_user_hs_tariff"},
        {core::InitHSsession, "/api/settings/init_hs_session"},
        {core::UpdateHSUser, "/api/settings/refresh_hs_session"},
    };
    for (const auto& op : ops) {
        SCOPED_TRACE(op.path);
        fake.ClearRequests();
        // With status 200 the body can't turn success into failure: an empty body and one that
        // isn't JSON both still give ok and "OK", and only the user id falls back to 0.
        for (auto [body, userID] : {std::pair{"{\"user_id\":42}", 42}, std::pair{"", 0}, std::pair{"<html>", 0}}) {
            fake.Script("POST", op.path, {200, body});
            auto r = op.op(Record());
            EXPECT_TRUE(r.ok);
            EXPECT_EQ(r.message, "OK");
            EXPECT_EQ(r.resp.UserID, userID) << body;
        }
        auto reqs = fake.Requests(op.path);
        ASSERT_EQ(reqs.size(), 3u);
        EXPECT_EQ(reqs[0].headers.Get("Cookie"), "token=tok");
        // Compared as exact text, so field names and their order are both pinned. Unset fields are
        // sent, not left out: the time goes as year 1 and the flags as false.
        EXPECT_EQ(reqs[0].body,
                  "{\"captive_tariff_id\":0,\"login\":\"79001234567\",\"password\":\"pw\",\"key\":\"key-1\","
                  "\"ip_address\":\"10.0.0.7\",\"last_update_on_portal\":\"0001-01-01T00:00:00Z\","
                  "\"is_card_user\":false,\"SmsSended\":false}");
    }
}

TEST_F(CoreHotspot, RefusedSessionOperationsLogBodyAndMessage) {
    const std::string body = "{\"error\":\"no such tariff\"}";
    struct Case {
        core::HSResult (*op)(const core::HotSpotUser&);
        const char* path;
        // The message is where the operations differ: adding and starting return the text of the
        // "error" field, while the refresh returns the raw JSON. The log lines are the same for
        // all three.
        std::string message;
    };
    const Case ops[] = {
        {core::AddUserHStariff, "/api/settings/add_user_hs_tariff", "no such tariff"},
        {core::InitHSsession, "/api/settings/init_hs_session", "no such tariff"},
        {core::UpdateHSUser, "/api/settings/refresh_hs_session", body},
    };
    for (const auto& op : ops) {
        SCOPED_TRACE(op.path);
        fake.Script("POST", op.path, {400, body});
        // Created inside the loop, before the call, so that the lines compared are those of one
        // operation.
        LogCapture log;
        auto r = op.op(Record());
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, op.message);
        EXPECT_EQ(r.resp.UserID, 0);
        EXPECT_EQ(log.Take(), (Lines{{logging::Level::Error, body}, {logging::Level::Error, "no such tariff"}}));
    }
    // The refresh answers with the whole body, whatever it is.
    fake.Script("POST", "/api/settings/refresh_hs_session", {503, "busy"});
    EXPECT_EQ(core::UpdateHSUser(Record()).message, "busy");
    fake.Script("POST", "/api/settings/init_hs_session", {503, "busy"});
    // "busy" is not JSON, so no error text can be read from it and the message stays empty,
    // although the call was refused.
    EXPECT_EQ(core::InitHSsession(Record()).message, "");
}

TEST_F(CoreHotspot, CardPrefix) {
    struct Case {
        int status;
        std::string body;
        bool ok;
        std::string text;
        size_t errorLines;
    };
    // The status alone decides ok: an "error" field under 200 still succeeds, with empty text. A
    // 500 with readable JSON logs one error line, and one that can't be parsed logs two.
    const Case cases[] = {
        {200, R"({"card_prefix":"77"})", true, "77", 0},
        {200, R"({"error":"x"})", true, "", 0},
        {200, "", true, "", 0},
        {500, R"({"error":"no prefix"})", false, "no prefix", 1},
        {500, "not json", false, "", 2},
    };
    for (const auto& c : cases) {
        fake.Script("GET", "/api/settings/card_prefix", {c.status, c.body});
        LogCapture log;
        auto r = core::GetCardPrefix();
        EXPECT_EQ(r.ok, c.ok) << c.body;
        EXPECT_EQ(r.text, c.text) << c.body;
        auto lines = log.Take();
        EXPECT_EQ(lines.size(), c.errorLines) << c.body;
        for (auto& l : lines) EXPECT_EQ(l.first, logging::Level::Error);
    }
    auto reqs = fake.Requests("/api/settings/card_prefix");
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_TRUE(reqs[0].body.empty());
}

TEST_F(CoreHotspot, CloseSucceedsOnlyOnTwoHundredWithLowerCaseOk) {
    struct Case {
        int status;
        std::string body;
        bool ok;
    };
    // Success needs both the status and the exact word: "OK" and "ok " with a trailing space fail
    // under 200, and "ok" fails under 500.
    const Case cases[] = {
        {200, R"({"result":"ok"})", true},  {200, R"({"result":"OK"})", false}, {200, "{}", false},
        {200, "", false},                   {500, R"({"result":"ok"})", false}, {200, R"({"result":"ok "})", false},
    };
    for (const auto& c : cases) {
        fake.Script("POST", "/api/settings/close_hs_session", {c.status, c.body});
        LogCapture log;
        auto r = core::CloseHotSpotSession({"key-1", "10.0.0.7"});
        EXPECT_EQ(r.ok, c.ok) << c.status << " " << c.body;
        EXPECT_EQ(r.message, c.ok ? "OK" : "") << c.body;
        // A failed close returns no reason to the caller; the body goes to the log at debug level,
        // and an empty body still produces a line.
        if (!c.ok) { EXPECT_EQ(log.Take(), (Lines{{logging::Level::Debug, c.body}})); }
    }
    auto reqs = fake.Requests("/api/settings/close_hs_session");
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs[0].body, R"({"key":"key-1","ip_address":"10.0.0.7"})");
}

TEST_F(CoreHotspot, UnreachableCore) {
    // Replaces the address from SetUp with a port nobody listens on, so connections fail while the
    // fake itself keeps running.
    core::SetBaseAddress("127.0.0.1", std::to_string(testenv::FreePort()));
    LogCapture log;
    EXPECT_EQ(core::UpdateHSUser(Record()).message, core::kConnectionNotAvailable);
    EXPECT_EQ(core::AddUserHStariff(Record()).message, core::kConnectionNotAvailable);
    EXPECT_EQ(core::InitHSsession(Record()).message, core::kConnectionNotAvailable);
    auto prefix = core::GetCardPrefix();
    EXPECT_FALSE(prefix.ok);
    EXPECT_EQ(prefix.text, core::kConnectionNotAvailable);
    auto close = core::CloseHotSpotSession({"k", "ip"});
    EXPECT_FALSE(close.ok);
    EXPECT_EQ(close.message, core::kConnectionNotAvailable);
    auto lines = log.Take();
    // One error line for each of the five calls above, closing included, though a close that the
    // core answers with a failure logs only at debug level.
    ASSERT_EQ(lines.size(), 5u);
    for (auto& l : lines) EXPECT_EQ(l.first, logging::Level::Error);
}

}  // namespace
