// The tech-support chat through the real route table over loopback: chat
// sockets behind a real session, the history, the core's push, and the
// socket's deadlines and limits, against the tests' MariaDB and a fake core.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/client.hpp"
#include "db/database.hpp"
#include "fakes/db_handle.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/gone_customer.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/portal_server.hpp"
#include "fakes/settings.hpp"
#include "fakes/test_db.hpp"
#include "fakes/ws_client.hpp"
#include "http/client.hpp"
#include "http/server.hpp"
#include "http/websocket.hpp"
#include "session/session.hpp"
#include "tschat/hub.hpp"

namespace {

using namespace std::chrono_literals;
using fakes::WsClient;
using logging::Level;

// Next(kNone) has to wait this time out in full before it can report silence, so each silent check
// costs 150 ms. A frame that arrives later escapes that check and turns up in the next read of the
// same socket.
constexpr auto kNone = 150ms;  // how long a socket that expects nothing is watched

// Builds the user in memory only and writes no row. The ids 1 to 3 match the rows SetUp inserts,
// and the groups reach the portal through the session made from this user.
db::User Customer(int64_t id, const std::string& login, std::vector<int64_t> groups) {
    db::User user;
    user.ID = id;
    user.Login = login;
    user.Groups = std::move(groups);
    return user;
}

// Waits until the hub holds n sockets.
bool WaitForSockets(size_t n, std::chrono::milliseconds timeout = 5s) {
    // The hub changes on the server's side, not in step with the test, so its count is polled
    // every 10 ms. The match is exact: a count that only passes through n between two polls is
    // missed. On a timeout the result is false, and it is up to the caller to assert on it.
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
        if (tschat::Hub().ClientCount() == n) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Runs each test against a started portal, a test database and a fake core. Tests make a session,
// open sockets with it, and then look at four places for the effect: the frames on the sockets,
// the rows in the database, the requests at the fake core and the captured log. The hub is reached
// through a global function, so tests wait for its count before relying on who is connected.
class ChatPortal : public ::testing::Test {
protected:
    // The core's address is pointed at the fake before the portal starts, and the users are
    // inserted before any handshake, since a session whose user has no row is refused.
    void SetUp() override {
        testenv::SetSetting("core_token", "tok");
        core::SetBaseAddress("127.0.0.1", std::to_string(coreFake.Port()));
        // Answers every request a test gives no other answer for, so an announced message counts
        // as accepted by the core unless the test replaces this default.
        coreFake.SetDefault(fakes::Answer(200, R"({"result":{"ok":true,"message":"OK"}})"));
        database = testenv::OpenHandle(tdb);
        // Only a live customer chats: the customers the tests open sockets for.
        tdb.Exec("INSERT INTO users (id, login) VALUES (1, 'ann'), (2, 'bob'), (3, 'cid')");
        portal::Init();
        tschat::Init();
        std::string error;
        // A fatal failure here makes the test framework skip the test body, so no test runs
        // against a portal that did not start. TearDown still runs.
        ASSERT_TRUE(portalServer.Start({}, &error)) << error;
        base = portalServer.Base();
        port = static_cast<unsigned short>(std::stoi(base.substr(base.rfind(':') + 1)));
    }

    // Clients go first and the hub is given time to empty while the server still runs. A socket
    // left over would be counted by WaitForSockets in the next test. The result of the wait is not
    // checked, so a slow close does not fail a test here.
    void TearDown() override {
        clients.clear();
        WaitForSockets(0);
        portalServer.Stop();
    }

    // The session id of a fresh session of the user.
    static std::string Session(const db::User& user) {
        std::string cookie = testenv::SessionCookie(user);
        // Cuts the cookie's name off: "sid_customer=abc" gives "abc". Without an equals sign find
        // returns npos, npos + 1 wraps to 0, and the whole string is returned.
        return cookie.substr(cookie.find('=') + 1);
    }

    // A chat socket opened with the session id in Sec-WebSocket-Protocol, as the front end does.
    WsClient& Open(const std::string& sid, bool read = true) {
        // Each client sits in its own allocation, so the returned reference stays valid when the
        // vector grows with later calls. It lives until TearDown, even if the caller's reference
        // goes out of scope earlier. With read false the client takes nothing off the connection
        // until StartReading.
        auto c = std::make_unique<WsClient>();
        // EXPECT and not ASSERT, because ASSERT needs a function that returns void. After a failed
        // handshake the test goes on with a client that is not connected.
        EXPECT_TRUE(c->Connect(port, "/customer_api/auth/chat", {{"Sec-WebSocket-Protocol", sid}}, read))
            << c->HandshakeStatus() << " " << c->Error();
        clients.push_back(std::move(c));
        return *clients.back();
    }

    // An empty cookie sends no Cookie header at all, which is how the cases without a session and
    // the core's push are made. Only a failed exchange fails the check in here; statuses such as
    // 400 and 401 are left to the caller to compare.
    http::ClientResult Get(const std::string& target, const std::string& cookie = "") {
        http::ClientRequest req;
        req.method = "GET";
        req.url = base + target;
        if (!cookie.empty()) req.headers = {{"Cookie", cookie}};
        auto result = http::Do(req);
        EXPECT_TRUE(result.ok) << result.error;
        return result;
    }

    // Members are destroyed in reverse order, so the database declared first outlives the handle,
    // the servers and the clients declared after it.
    testenv::TestDatabase tdb;
    std::shared_ptr<db::Database> database;
    fakes::FakeServer coreFake;
    testenv::PortalServer portalServer;
    std::string base;
    unsigned short port = 0;
    std::vector<std::unique_ptr<WsClient>> clients;
    // Captures from the fixture's construction on, so it also holds lines from SetUp. Tests clear
    // it just before the step whose lines they check.
    testenv::LogCapture log;
};

TEST_F(ChatPortal, HandshakeBehindTheSessionCheck) {
    const std::string sid = Session(Customer(1, "ann", {3}));
    const std::string own_origin = "http://127.0.0.1:" + std::to_string(port);
    // One handshake with its headers and outcome. Status 101 means the socket opened, and the
    // steps after the handshake run only for those cases.
    struct Case {
        const char* name;
        std::vector<http::Header> headers;
        int status;
        std::string subprotocol;  // expected in the reply
        std::string error_log;    // an Error line expected
    };
    const std::vector<Case> cases = {
        {"session in Sec-WebSocket-Protocol", {{"Sec-WebSocket-Protocol", sid}}, 101, sid, ""},
        {"session in the cookie", {{"Cookie", "sid_customer=" + sid}}, 101, "",
         "No Header Sec-WebSocket-Protocol with sid in websocket req"},
        {"own origin", {{"Sec-WebSocket-Protocol", sid}, {"Origin", own_origin}}, 101, sid, ""},
        {"no session", {}, 401, "", ""},
        {"unknown session", {{"Sec-WebSocket-Protocol", "0b4c8c57-0000-4000-8000-000000000000"}}, 401, "", ""},
        {"foreign origin", {{"Sec-WebSocket-Protocol", sid}, {"Origin", "http://evil.example"}}, 403, "",
         "websocket: request origin not allowed"},
    };
    // All cases share one portal and one session. Each opened socket is closed and waited out
    // before the next case, so WaitForSockets(1) can only mean the socket of the current case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        WsClient client;
        bool opened = client.Connect(port, "/customer_api/auth/chat", c.headers);
        EXPECT_EQ(opened, c.status == 101) << client.Error();
        EXPECT_EQ(client.HandshakeStatus(), c.status);
        if (!c.error_log.empty()) {
            EXPECT_TRUE(log.Has(Level::Error, c.error_log)) << log.All();
        }
        if (!opened) continue;
        // The reply names the session id as subprotocol only when the client offered it there. For
        // the cookie case the expected value is empty, although the socket opens.
        EXPECT_EQ(client.HandshakeHeaders().Get("Sec-WebSocket-Protocol"), c.subprotocol);
        EXPECT_FALSE(client.HandshakeHeaders().Get("Sec-Websocket-Key").empty());
        ASSERT_TRUE(WaitForSockets(1));
        // The upgraded connection left the table of connections in a request.
        EXPECT_FALSE(portal::ConnCache().Get(client.LocalAddr()).has_value());
        ASSERT_TRUE(client.Send(R"({"message":"ping?"})"));
        // In socket frames the flag is the string "false", while the history reply carries a JSON
        // boolean.
        EXPECT_EQ(client.Next(), R"({"is_admin_origin":"false","message":"ping?"})");
        client.Close(1001);
        ASSERT_TRUE(WaitForSockets(0));
    }
}

// A customer who is gone (deleted, or not there at all) opens no socket: the
// handshake is refused as without a session, with a Warn line.
TEST_F(ChatPortal, AGoneCustomersSessionOpensNoSocket) {
    // The list also holds cases in which the customer is still live, and those must open a socket.
    // This keeps the test from passing just because every handshake is refused.
    for (const testenv::GoneCustomerCase& c : testenv::GoneCustomerCases(1)) {
        SCOPED_TRACE(c.name);
        // The session is made before the change to the database, so a refusal comes from the
        // customer's state at the handshake and not from a missing session.
        const std::string sid = Session(Customer(c.user, "ann", {3}));
        if (!c.change.empty()) tdb.Exec(c.change);
        log.Clear();
        WsClient client;
        const bool opened = client.Connect(port, "/customer_api/auth/chat", {{"Sec-WebSocket-Protocol", sid}});
        EXPECT_EQ(opened, !c.gone) << client.Error();
        EXPECT_EQ(client.HandshakeStatus(), c.gone ? 401 : 101);
        if (!c.gone) {
            // EXPECT rather than ASSERT, so that a failing case still reaches the undo below and
            // does not leave its change to the cases after it.
            EXPECT_TRUE(WaitForSockets(1));
        } else {
            EXPECT_EQ(tschat::Hub().ClientCount(), 0u);
            EXPECT_TRUE(log.Has(Level::Warn, "GET /customer_api/auth/chat refused, user " + std::to_string(c.user) +
                                                 " is not a live user"))
                << log.All();
        }
        client.Drop();
        EXPECT_TRUE(WaitForSockets(0));
        // Puts the row back for the next case, which starts from a live customer again.
        if (!c.undo.empty()) tdb.Exec(c.undo);
    }
}

// A socket opened while its customer was live stores nothing once he is gone:
// the message is dropped, the core is not told, and the socket is closed.
TEST_F(ChatPortal, AnOpenSocketStoresNothingOnceItsCustomerIsGone) {
    WsClient& c = Open(Session(Customer(1, "ann", {3})));
    ASSERT_TRUE(WaitForSockets(1));
    ASSERT_TRUE(c.Send(R"({"message":"live-msg"})"));
    EXPECT_EQ(c.Next(), R"({"is_admin_origin":"false","message":"live-msg"})");
    // The echo does not prove that the core's request has arrived. Without this wait the
    // announcement of the live message could land after ClearRequests and look like one for the
    // refused message.
    ASSERT_TRUE(coreFake.WaitForRequests(1, 3s));

    tdb.Exec("UPDATE users SET is_deleted = 1 WHERE id = 1");
    coreFake.ClearRequests();
    log.Clear();
    ASSERT_TRUE(c.Send(R"({"message":"ghost-msg"})"));
    EXPECT_EQ(c.Next(kNone), std::nullopt);
    EXPECT_TRUE(c.WaitClosed(3s));
    // Once the socket has left the hub, the refused message has been dealt with, so the checks for
    // no request and no row below do not run too early.
    EXPECT_TRUE(WaitForSockets(0));
    EXPECT_TRUE(coreFake.Requests().empty());
    EXPECT_EQ(tdb.Query("SELECT COUNT(*) AS n FROM tech_support_chat WHERE message = 'ghost-msg'")[0]["n"], "0");
    EXPECT_EQ(tdb.Query("SELECT COUNT(*) AS n FROM tech_support_chat WHERE message = 'live-msg'")[0]["n"], "1");
    EXPECT_TRUE(log.Has(Level::Warn, "Chat message refused, user 1 is not a live user")) << log.All();
}

TEST_F(ChatPortal, CustomersMessagesAreStoredAnnouncedAndEchoedToTheSender) {
    const db::User ann = Customer(1, "ann", {3});
    WsClient& sender = Open(Session(ann));
    WsClient& otherTab = Open(Session(ann));
    ASSERT_TRUE(WaitForSockets(2));

    // A case with an echo must also add one row and one request to the core. A case without one
    // must do neither, and must log exactly one error.
    struct Case {
        const char* name;
        std::string sent;
        std::optional<std::string> echo;  // nothing: not decoded, not stored
    };
    const std::vector<Case> cases = {
        {"plain", R"({"message":"hi <b> & co"})",
         R"({"is_admin_origin":"false","message":"hi \u003cb\u003e \u0026 co"})"},
        {"member name in other case, others ignored", R"({"MESSAGE":"case","x":1})",
         R"({"is_admin_origin":"false","message":"case"})"},
        {"no message member", R"({"text":"?"})", R"({"is_admin_origin":"false","message":""})"},
        {"not JSON", "hello", std::nullopt},
        {"message of the wrong type", R"({"message":5})", std::nullopt},
    };
    // Counts the rows expected so far, as the table is not emptied between cases. It runs 1, 2, 3
    // through the decoded messages and stays at 3 for the two that are not. A message without text
    // is stored as well.
    int stored = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        coreFake.ClearRequests();
        log.Clear();
        ASSERT_TRUE(sender.Send(c.sent));
        if (c.echo) {
            ++stored;
            EXPECT_EQ(sender.Next(), *c.echo);
            // The announcement may reach the fake after the echo reaches the sender, so it is
            // waited for before the request is read.
            ASSERT_TRUE(coreFake.WaitForRequests(1, 3s));
            auto req = coreFake.Requests().front();
            EXPECT_EQ(req.method, "PUT");
            EXPECT_EQ(req.path, "/api/dashboard/tech_support_chat");
            // The core is told only whose chat changed; the text is not part of the request.
            EXPECT_EQ(req.body, R"({"user_id":1})");
        } else {
            EXPECT_EQ(sender.Next(kNone), std::nullopt);
            EXPECT_TRUE(coreFake.Requests().empty());
            auto lines = log.Peek();  // the decoding error, at Error
            ASSERT_EQ(lines.size(), 1u) << log.All();
            EXPECT_EQ(lines[0].first, Level::Error);
        }
        EXPECT_EQ(otherTab.Next(kNone), std::nullopt);  // no echo on the customer's other socket
        auto rows = tdb.Query("SELECT COUNT(*) AS n FROM tech_support_chat WHERE client_id = 1");
        EXPECT_EQ(rows[0]["n"], std::to_string(stored));
    }
    // The socket stayed open through the bad messages.
    ASSERT_TRUE(sender.Send(R"({"message":"still here"})"));
    EXPECT_EQ(sender.Next(), R"({"is_admin_origin":"false","message":"still here"})");
}

// A message the database did not store is neither announced to the core nor
// echoed as sent; one the core was not told of is stored and echoed.
TEST_F(ChatPortal, AFailedStoreIsNotEchoedAFailedCoreIs) {
    WsClient& c = Open(Session(Customer(1, "ann", {})));
    // Renaming makes the insert fail while the table's definition survives, so the same socket can
    // store again after the rename back. That the next message is echoed also shows that a failed
    // store does not end the socket.
    tdb.Exec("RENAME TABLE tech_support_chat TO tech_support_chat_away");
    ASSERT_TRUE(c.Send(R"({"message":"lost"})"));
    EXPECT_EQ(c.Next(kNone), std::nullopt);
    EXPECT_TRUE(coreFake.Requests().empty());
    // Runs after the silent wait above, so the lost message is tried while the table is away.
    // Renaming back earlier could let it be stored.
    tdb.Exec("RENAME TABLE tech_support_chat_away TO tech_support_chat");

    coreFake.SetDefault(fakes::Answer(500, "down"));
    ASSERT_TRUE(c.Send(R"({"message":"kept"})"));
    EXPECT_EQ(c.Next(), R"({"is_admin_origin":"false","message":"kept"})");
    EXPECT_EQ(tdb.Query("SELECT message FROM tech_support_chat WHERE client_id = 1")[0]["message"], "kept");
}

TEST_F(ChatPortal, History) {
    const std::string ann = "sid_customer=" + Session(Customer(1, "ann", {3}));
    const std::string bob = "sid_customer=" + Session(Customer(2, "bob", {}));
    // A row with a client_id belongs to that customer and has group -1. With client_id 0, group 0
    // means everybody and another number means that group. Ann, in group 3, gets rows 1, 3, 4 and
    // 2, ordered by last_update 100, 200, 250, 300. Row 5 is for group 5 and left out. Bob has no
    // groups and gets row 3 alone.
    tdb.Exec(R"sql(
        INSERT INTO tech_support_chat (id, message, last_update, client_id, group_id, is_admin_origin) VALUES
          (1, 'question', 100, 1, -1, 0), (2, 'answer <ok>', 300, 1, -1, 1), (3, 'to all', 200, 0, 0, 1),
          (4, 'to group 3', 250, 0, 3, 1), (5, 'to group 5', 260, 0, 5, 1);
    )sql");
    struct Case {
        const char* name;
        std::string cookie;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"own rows, replies, everybody's and the group's, by time", ann, 200,
         R"([{"id":1,"message":"question","last_update":100,"is_admin_origin":false,"is_system":false},)"
         R"({"id":3,"message":"to all","last_update":200,"is_admin_origin":true,"is_system":true},)"
         R"({"id":4,"message":"to group 3","last_update":250,"is_admin_origin":true,"is_system":true},)"
         R"({"id":2,"message":"answer \u003cok\u003e","last_update":300,"is_admin_origin":true,"is_system":false}])"
         "\n"},
        {"only everybody's", bob, 200,
         R"([{"id":3,"message":"to all","last_update":200,"is_admin_origin":true,"is_system":true}])"
         "\n"},
        {"no session", "", 401, "{\"error\":\"Request is not permitted\"}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = Get("/customer_api/auth/chat_msgs", c.cookie);
        EXPECT_EQ(r.response.status, c.status);
        EXPECT_EQ(r.response.body, c.body);
        if (c.status == 200) {
            EXPECT_EQ(r.response.headers.Get("Content-Type"), "application/json");
        }
    }

    tdb.Exec("DELETE FROM tech_support_chat");
    // With no rows the reply is an empty array, not null and not an error.
    EXPECT_EQ(Get("/customer_api/auth/chat_msgs", bob).response.body, "[]\n");

    // A history the database could not read is an error, never an empty one;
    // the database's own text stays in the log.
    tdb.Exec("DROP TABLE tech_support_chat");
    // Hides the fixture's capture for the rest of this test and starts empty, so the line found
    // below comes from the failed read.
    testenv::LogCapture log;
    auto r = Get("/customer_api/auth/chat_msgs", bob);
    EXPECT_EQ(r.response.status, 400);
    EXPECT_EQ(r.response.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(r.response.body, "{\"error\":\"Internal error\"}\n");
    EXPECT_TRUE(log.HasLike(Level::Error, "Chat messages not read: ", "tech_support_chat' doesn't exist")) << log.All();
}

// The push names only a message id and a customer id. The text and the addressee come from the
// stored row, so the rows must exist before the requests are sent.
TEST_F(ChatPortal, CorePushDeliversToOneCustomerAGroupOrEverybody) {
    WsClient& annA = Open(Session(Customer(1, "ann", {3})));
    WsClient& annB = Open(Session(Customer(1, "ann", {3})));
    WsClient& bob = Open(Session(Customer(2, "bob", {5})));
    WsClient& cid = Open(Session(Customer(3, "cid", {})));
    // A push reaches the sockets the hub holds at that moment, so all four must be registered
    // first.
    ASSERT_TRUE(WaitForSockets(4));
    tdb.Exec(R"sql(
        INSERT INTO tech_support_chat (id, message, last_update, client_id, group_id, is_admin_origin) VALUES
          (10, 'reply <1>', 1, 1, -1, 1), (11, 'to all', 1, 0, 0, 1), (12, 'to group 5', 1, 0, 5, 1),
          (13, 'reply to 99', 1, 99, -1, 1);
    )sql");
    const std::string reply = R"({"is_admin_origin":"true","is_system":"false","message":"reply \u003c1\u003e"})";
    const std::string all = R"({"is_admin_origin":"true","is_system":"true","message":"to all"})";
    const std::string g5 = R"({"is_admin_origin":"true","is_system":"true","message":"to group 5"})";
    const std::string none;

    struct Case {
        const char* name;
        std::string target;
        int status;
        std::string body;
        std::vector<std::string> delivered;  // annA, annB, bob, cid; "" for nothing
        std::string log_line;                // a line expected at Info or Error
    };
    const std::string push = "/customer_api/notify_ts_chat";
    // The row decides who receives. Message 12 has group 5, so it goes to bob although the request
    // says clientID=1. Message 10 belongs to customer 1, so clientID=2 delivers it to nobody.
    // Several cases deliver nothing and still answer 200; those are told apart by the log line.
    const std::vector<Case> cases = {
        {"reply to both of ann's sockets", push + "?MessageID=10&clientID=1", 200, "message with msg id 10is sended",
         {reply, reply, none, none}, ""},
        {"everybody", push + "?clientID=2&MessageID=11", 200, "message with msg id 11is sended",
         {all, all, all, all}, ""},
        {"group 5, whatever clientID says", push + "?MessageID=12&clientID=1", 200,
         "message with msg id 12is sended", {none, none, g5, none}, ""},
        {"a longer path reaches the prefix route", push + "/more?MessageID=10&clientID=1", 200,
         "message with msg id 10is sended", {reply, reply, none, none}, ""},
        {"no MessageID", push + "?clientID=1", 400, "fail to get query parameter MessageID", {none, none, none, none},
         "fail to get query parameter MessageID"},
        {"no clientID", push + "?MessageID=10", 400, "fail to get query parameter clientID", {none, none, none, none},
         "fail to get query parameter clientID"},
        {"clientID of letters", push + "?MessageID=10&clientID=abc", 200, "", {none, none, none, none},
         "clientID param is not a number"},
        {"MessageID of letters reads message 0", push + "?MessageID=x&clientID=1", 200,
         "message with msg id xis sended", {none, none, none, none}, "Fail to get msg id xfrom DB"},
        {"reply to a customer without sockets", push + "?MessageID=13&clientID=99", 200,
         "message with msg id 13is sended", {none, none, none, none}, "There is no client with id:99"},
        {"a reply to ann is never delivered to bob", push + "?MessageID=10&clientID=2", 200,
         "message with msg id 10is sended", {none, none, none, none},
         "Chat message 10 belongs to customer 1, not delivered to customer 2"},
    };
    // Same order as the delivered lists above; the two are matched by index.
    std::vector<WsClient*> sockets = {&annA, &annB, &bob, &cid};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.Clear();
        auto r = Get(c.target);
        EXPECT_EQ(r.response.status, c.status);
        EXPECT_EQ(r.response.body, c.body);
        EXPECT_EQ(r.response.headers.Get("Content-Type"), "application/json");
        // Every socket is read in every case, including those that expect nothing. A frame sent to
        // the wrong socket fails its own case instead of surfacing as the answer in a later one.
        for (size_t i = 0; i < sockets.size(); ++i) {
            if (c.delivered[i].empty())
                EXPECT_EQ(sockets[i]->Next(kNone), std::nullopt) << "socket " << i;
            else
                EXPECT_EQ(sockets[i]->Next(), c.delivered[i]) << "socket " << i;
        }
        if (!c.log_line.empty()) {
            EXPECT_TRUE(log.HasPrefix(Level::Info, c.log_line) || log.HasPrefix(Level::Error, c.log_line))
                << log.All();
        }
    }
}

TEST_F(ChatPortal, MessagesAboveTheLimitEndTheSocket) {
    const std::string sid = Session(Customer(1, "ann", {}));
    // The wrapper takes 14 bytes, 12 before the text and 2 after it, so 4096 gives 4082 letters.
    // The total must be at least 14, or the unsigned subtraction wraps to a huge length.
    auto sized = [](size_t total) {  // a message of exactly total bytes
        return R"({"message":")" + std::string(total - 14, 'x') + R"("})";
    };
    ASSERT_EQ(sized(4096).size(), 4096u);
    {
        // Only the reference ends with this block. The client stays in the fixture's list, which
        // is why the hub holds two sockets further down.
        WsClient& c = Open(sid);
        ASSERT_TRUE(c.Send(sized(4096)));
        auto echo = c.Next();
        ASSERT_TRUE(echo.has_value());
        // The echo carries the extra is_admin_origin member and so is longer than 4096 bytes, yet
        // it arrives whole. The limit applies to what the customer sends.
        EXPECT_NE(echo->find(std::string(4082, 'x')), std::string::npos);
    }
    WsClient& c = Open(sid);
    ASSERT_TRUE(WaitForSockets(2));
    log.Clear();
    ASSERT_TRUE(c.Send(sized(4097)));
    int code = 0;
    ASSERT_TRUE(c.WaitClosed(3s, &code));
    EXPECT_EQ(code, http::ws::kCloseMessageTooBig);
    EXPECT_EQ(c.Next(kNone), std::nullopt);
    EXPECT_TRUE(WaitForSockets(1));
    EXPECT_EQ(log.CountPrefix("error: "), 0u) << log.All();  // a too-long message ends the reader silently
    auto rows = tdb.Query("SELECT COUNT(*) AS n FROM tech_support_chat");
    // Only the message of exactly 4096 bytes was stored; the one a byte longer left no row.
    EXPECT_EQ(rows[0]["n"], "1");
}

TEST_F(ChatPortal, PingsKeepALivePeerAndTheReadDeadlineEndsADeadOne) {
    // Pings must come more often than the deadline: 250 ms against 1000 ms gives a live peer
    // several chances to answer before its deadline. The values are set before the sockets open,
    // and are short so that expiry can be watched within the test.
    tschat::Timing timing;
    timing.pongWait = 1000ms;
    timing.pingPeriod = 250ms;
    timing.writeWait = 500ms;
    tschat::SetTimingForTests(timing);
    const std::string sid = Session(Customer(1, "ann", {}));

    WsClient& alive = Open(sid);
    WsClient& dead = Open(sid, /*read=*/false);  // never reads, so never answers a ping
    ASSERT_TRUE(WaitForSockets(2));

    // The dead socket leaves the hub once its read deadline passes.
    ASSERT_TRUE(WaitForSockets(1, 3s));
    // The client has to read again to notice that the server ended the connection.
    dead.StartReading();
    EXPECT_TRUE(dead.WaitClosed(3s));

    // The live one has seen three deadlines pass and still works.
    std::this_thread::sleep_for(3 * timing.pongWait);
    // Three seconds at one ping per 250 ms make about twelve. Asking for three leaves room for a
    // slow machine.
    EXPECT_GE(alive.PingsReceived(), 3u);
    ASSERT_TRUE(alive.Send(R"({"message":"awake"})"));
    EXPECT_EQ(alive.Next(), R"({"is_admin_origin":"false","message":"awake"})");
    EXPECT_EQ(tschat::Hub().ClientCount(), 1u);
}

TEST_F(ChatPortal, ClosingPeersAreLoggedOnlyForUnexpectedCodes) {
    const db::User ann = Customer(1, "ann", {});
    struct Case {
        const char* name;
        int code;  // 0: the connection is cut without a close frame
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"normal closure", 1000, "error: websocket: close 1000 (normal)"},
        {"policy violation", 1008, "error: websocket: close 1008 (policy violation)"},
        {"going away", 1001, ""},
        {"cut", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WsClient& s = Open(Session(ann));
        // Each case waits for its own socket to register and later to leave, so the log checked
        // afterwards covers the whole closing.
        ASSERT_TRUE(WaitForSockets(1));
        log.Clear();
        if (c.code) s.Close(c.code);
        else s.Drop();
        ASSERT_TRUE(WaitForSockets(0));
        if (c.logged.empty())
            EXPECT_EQ(log.CountPrefix("error: "), 0u) << log.All();
        else
            EXPECT_TRUE(log.Has(Level::Error, c.logged)) << log.All();
    }
    // ann has had sockets: a reply to her now is neither sent nor logged.
    tdb.Exec("INSERT INTO tech_support_chat (id, message, client_id, group_id, is_admin_origin) "
             "VALUES (20, 'late', 1, -1, 1)");
    // Drops the lines of the closing cases, so the count below is about the push alone.
    log.Clear();
    EXPECT_EQ(Get("/customer_api/notify_ts_chat?MessageID=20&clientID=1").response.status, 200);
    // Customer 99 in the push test never had a socket, and there the missing client is logged.
    // Having had one makes the difference here.
    EXPECT_EQ(log.CountPrefix("There is no client"), 0u) << log.All();
}

// The writer on a socket of its own: messages waiting together leave in one
// frame, and a queue closed by the hub ends the socket with a close frame.
TEST(ChatWriter, QueuedMessagesShareAFrameAndAClosedQueueSendsAClose) {
    // Hands the server-side client from the handler's thread to the test, so that the test can
    // close its queue. The mutex guards it, and the condition variable tells when it is set. No
    // session, hub or database takes part.
    tschat::Client socket;
    std::mutex mu;
    std::condition_variable upgraded;
    http::Server server([&](http::Request& req, http::Response& resp) {
        std::string error;
        auto conn = http::ws::Upgrade(req, resp, {}, &error);
        ASSERT_TRUE(conn) << error;
        auto c = std::make_shared<tschat::clientWS>("", 1, std::vector<int64_t>{0}, conn);
        // All three are queued before the writer starts. Pushed after it, they could leave in
        // separate frames and the joined text expected below would not be stable.
        for (const char* m : {"{\"a\":1}", "{\"b\":2}", "{\"c\":3}"}) c->send.Push(std::make_shared<const std::string>(m));
        // The thread gets its own copy of the shared pointer, so the client stays alive for the
        // writer after the handler returns.
        std::thread(tschat::WritePump, c).detach();
        std::lock_guard lk(mu);
        socket = c;
        upgraded.notify_all();
    });
    std::string error;
    // Port 0 lets the system pick a free one, which is read back with Port() for the connection.
    ASSERT_TRUE(server.Listen("127.0.0.1", "0", &error)) << error;
    // Serve blocks until the server is shut down, so it needs a thread of its own.
    std::thread serving([&] { server.Serve(); });

    WsClient client;
    ASSERT_TRUE(client.Connect(server.Port(), "/ws", {})) << client.Error();
    // The waiting messages are joined by newlines into a single text frame, in the order they were
    // pushed.
    EXPECT_EQ(client.Next(), "{\"a\":1}\n{\"b\":2}\n{\"c\":3}");
    {
        std::unique_lock lk(mu);
        // The writer starts before the handler stores the client, so the frame can arrive while
        // socket is still null. The predicate also covers a notification sent before this wait
        // began.
        ASSERT_TRUE(upgraded.wait_for(lk, 3s, [&] { return socket != nullptr; }));
    }
    socket->send.Close();
    int code = 0;
    ASSERT_TRUE(client.WaitClosed(3s, &code));
    // This code never travels in a frame; a receiver reports it when the close frame holds no
    // status.
    EXPECT_EQ(code, http::ws::kCloseNoStatusReceived);  // a close frame with an empty payload

    // Shutdown makes Serve return. Only then can the join finish, and the thread must be joined
    // before the server it uses is destroyed.
    server.Shutdown();
    serving.join();
}

}  // namespace
