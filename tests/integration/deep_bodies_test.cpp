// Bodies nested as deep as the JSON reader takes them and deeper, through the
// real route table over loopback, on every route that reads a JSON body: those
// that run as fibers on the I/O loops (the stack a reader runs on there is
// small), the one that answers on the loop itself, and those on workers. Each
// route gets the deep value as the whole body and as each member it reads, of
// arrays and of objects. A body the reader still takes is answered as the
// same body nested a few levels deep; a deeper one, 100,000 levels included,
// as a body that does not decode; and the server answers on.

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "core/client.hpp"
#include "core/settings.hpp"
#include "dictionary/payment_system.hpp"
#include "fakes/db_handle.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/osmp_fixture.hpp"
#include "fakes/portal_server.hpp"
#include "fakes/settings.hpp"
#include "fakes/test_db.hpp"
#include "http/client.hpp"
#include "json/json.hpp"
#include "session/session.hpp"

namespace {

// The deepest nesting the JSON reader takes (json.hpp names no constant for it).
constexpr size_t kLimit = 10000;  // encoding/json's, as json.hpp tells
constexpr size_t kDeepest = 100000;

enum class Shape { Array, Object };

// depth levels of arrays ([[[]]]) or objects ({"a":{"a":{}}}), the innermost empty.
std::string Nested(Shape shape, size_t depth) {
    std::string out;
    out.reserve(depth * 6);
    for (size_t i = 0; i < depth; ++i) out += shape == Shape::Array ? "[" : i + 1 < depth ? "{\"a\":" : "{";
    out.append(depth, shape == Shape::Array ? ']' : '}');
    return out;
}

struct Route {
    std::string method;
    std::string target;                // path and query
    std::vector<std::string> members;  // the members of the body it reads
    bool session = false;              // sent with the customer's session
    std::optional<std::pair<std::string, std::string>> basicAuth = std::nullopt;
};

struct Reply {
    int status = 0;
    std::string body;
    friend bool operator==(const Reply&, const Reply&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Reply& r) {
        return os << r.status << " " << r.body.substr(0, 300);
    }
};

// The decoder's texts for a body that does not decode, as one, where a reply
// tells them.
Reply WithoutDecoderText(Reply reply) {
    static const std::regex kTexts(
        "invalid character '[\\[{]' exceeded max depth|unexpected end of JSON input|unexpected EOF");
    reply.body = std::regex_replace(reply.body, kTexts, "<not decoded>");
    return reply;
}

// Users: 1 ann (password pw, basic account 101, accounts 101 and 102).
constexpr const char* kData = R"sql(
INSERT INTO users (id, login, password, encrypted, basic_account, full_name, mobile_telephone) VALUES
  (1, 'ann', 'pw', 0, 101, 'Ann', '79001112233');
INSERT INTO accounts (id, balance) VALUES (101, 10), (102, 0);
INSERT INTO users_accounts (uid, account_id) VALUES (1, 101), (1, 102);
INSERT INTO orvex_settings (variable, value) VALUES
  ('24tv_is_enabled', '1'), ('24tv_login', 'tv'), ('24tv_password', 'tvpw'),
  ('rentsoft_is_enabled', '1'), ('rentsoft_api_key', 'key');
)sql";

class DeepBodies : public ::testing::Test {
protected:
    void SetUp() override {
        tdb.Exec(kData);
        database = testenv::OpenHandle(tdb);
        core::SetBaseAddress("127.0.0.1", std::to_string(coreServer.Port()));
        std::vector<core::PaymentSystem> agents;
        for (const char* name : {"KassiraNet", "PSCB", "PSCB EC", "Unikassa"})
            agents.push_back(osmptest::AgentEntry(name, {{"Login", "agent"}, {"Password", "s3cret"}}));
        core::SetPaymentSystemsForTests(agents);
        portal::Init();
        std::string error;
        ASSERT_TRUE(server.Start({}, &error)) << error;
        db::User ann;
        ann.ID = 1;
        ann.Login = "ann";
        ann.BasicAccount = 101;
        cookie = testenv::SessionCookie(ann);
        ASSERT_FALSE(cookie.empty());
    }
    void TearDown() override {
        server.Stop();
        core::SetPaymentSystemsForTests({});
    }

    Reply Send(const Route& route, const std::string& body) {
        http::ClientRequest req;
        req.method = route.method;
        req.url = server.Base() + route.target;
        req.body = body;
        req.has_body = true;
        req.headers = {{"Content-Type", "application/json"}};
        if (route.session) req.headers.push_back({"Cookie", cookie});
        req.basic_auth = route.basicAuth;
        auto res = http::Do(req);
        EXPECT_TRUE(res.ok) << route.method << " " << route.target << ": " << res.error;
        return {res.response.status, res.response.body};
    }

    // Every body of the route: the whole body and each member, arrays and objects.
    void Check(const std::vector<Route>& routes) {
        for (const Route& route : routes) {
            std::vector<std::string> targets{""};
            targets.insert(targets.end(), route.members.begin(), route.members.end());
            for (const std::string& member : targets) {
                for (Shape shape : {Shape::Array, Shape::Object}) {
                    SCOPED_TRACE(route.method + " " + route.target + (member.empty() ? " whole body" : " " + member) +
                                 (shape == Shape::Array ? ", arrays" : ", objects"));
                    // depth: of the whole document, the member's value one level less.
                    auto body = [&](size_t depth) {
                        return member.empty() ? Nested(shape, depth)
                                              : "{\"" + member + "\":" + Nested(shape, depth - 1) + "}";
                    };
                    // Sent twice: what a first body changes (a registration tried) is
                    // behind the reply the others are held to.
                    Send(route, body(3));
                    const Reply shallow = Send(route, body(3));
                    std::string cut = body(3);
                    cut.pop_back();
                    const Reply undecodable = Send(route, cut);
                    EXPECT_EQ(Send(route, body(kLimit - 1)), shallow);
                    EXPECT_EQ(Send(route, body(kLimit)), shallow);
                    const Reply refused = Send(route, body(kLimit + 1));
                    EXPECT_EQ(WithoutDecoderText(refused), WithoutDecoderText(undecodable));
                    EXPECT_EQ(Send(route, body(kDeepest)), refused);
                }
            }
            const Reply alive = Send({"GET", "/customer_api/is_logged", {}}, "");
            EXPECT_EQ(alive, (Reply{200, "{}\n"})) << route.method << " " << route.target;
        }
    }

    testenv::TestDatabase tdb;
    std::shared_ptr<db::Database> database;
    fakes::FakeServer coreServer;
    testenv::PortalServer server;
    std::string cookie;
};

// The routes that run as fibers: the password log-in decodes its body, the
// KassiraNet family's account checks log it (credentials hidden, read as
// JSON). A request to no route logs it as well, on the loop itself.
TEST_F(DeepBodies, OnTheLoopsAnsweredAsBodiesThatDoNotDecode) {
    const std::string kassa = "?uact=get_info&cid=101&duser=agent&dpass=s3cret";
    Check({
        {"POST", "/customer_api/login", {"login", "password"}},
        {"GET", "/customer_api/callbacks/osmp/kassiranet" + kassa, {"password"}},
        {"GET", "/customer_api/callbacks/osmp/pscb" + kassa, {"password"}},
        {"GET", "/customer_api/callbacks/osmp/pscbec" + kassa, {"password"}},
        {"GET", "/customer_api/callbacks/osmp/unikassa" + kassa, {"password"}},
        {"POST", "/customer_api/no_such_route", {"password"}},
    });
}

TEST_F(DeepBodies, OnWorkersAnsweredAsBodiesThatDoNotDecode) {
    const std::vector<std::string> tinkoff{"TerminalKey", "OrderId", "Success", "Status", "PaymentId", "ErrorCode",
                                           "Amount",      "CardId",  "RebillId", "Pan",   "ExpDate",   "Token"};
    Check({
        {"POST", "/customer_api/login_phone", {"mobile_telephone", "password"}},
        {"POST", "/customer_api/login_hotspot", {"login", "password"}},
        {"POST",
         "/customer_api/captive_login",
         {"captive_tariff_id", "login", "password", "key", "ip_address", "last_update_on_portal", "is_card_user",
          "SmsSended"}},
        {"POST", "/customer_api/captive_portal/register_client", {"phone", "Password", "tariff_data_id"}},
        {"PUT", "/customer_api/captive_portal/client_login_action", {"UserID", "password", "login", "ip_address"}},
        {"POST", "/customer_api/captive_portal/mikrotik/register", {"phone", "Password", "tariff_data_id"}},
        {"POST", "/customer_api/captive_portal/mikrotik/login", {"login", "password", "ip_address"}},
        {"POST", "/customer_api/callbacks/tinkoff_notification", tinkoff},
        {"POST", "/customer_api/integrations/24tv/packet", {"user", "packet", "type"}, false,
         std::make_pair(std::string("tv"), std::string("tvpw"))},
        // Its items are form fields; the body is logged, read as JSON.
        {"POST", "/customer_api/integrations/rentsoft?apikey=key&method=charge", {}},
    });
}

TEST_F(DeepBodies, OnWorkersBehindTheSessionAnsweredAsBodiesThatDoNotDecode) {
    Check({
        {"POST", "/customer_api/auth/makepayment", {"amount", "account", "payment_system", "is_recurrent"}, true},
        {"PUT", "/customer_api/auth/profile", {"user_id", "full_name", "email", "mobile_telephone", "password"}, true},
        {"POST", "/customer_api/auth/turbomode", {"slink_id", "tms_id"}, true},
        {"POST", "/customer_api/auth/changeaccountintstatus", {"account_id", "int_status"}, true},
        {"POST", "/customer_api/auth/movefunds", {"account_id_from", "account_id_to", "amount"}, true},
        {"POST", "/customer_api/auth/tariffs", {"account_id", "next_tariff_id", "tariff_link_id"}, true},
        {"POST", "/customer_api/auth/promisedpayment", {"account_id", "value"}, true},
        {"POST", "/customer_api/auth/cardpayment", {"account_id", "card", "secret"}, true},
        {"POST", "/customer_api/auth/enablesuspend", {"account_id", "start", "end"}, true},
        {"POST", "/customer_api/auth/disablesuspend", {"account_id"}, true},
        {"POST", "/customer_api/auth/independent_connect_services", {"account_id", "setting_id", "is_use_bonus"},
         true},
    });
}

}  // namespace
