// The SOAP members' entry points through the main route table: what is
// refused with an empty reply before any method runs, dispatch by local
// names, the members' routes and the agent servers' routes.

#include <gtest/gtest.h>

#include "fakes/process.hpp"
#include "fakes/settings.hpp"
#include "fakes/soap_support.hpp"
#include "fakes/test_ledger.hpp"
#include "fakes/xml_faults.hpp"
#include "agents/osmp_server/server.hpp"

namespace {

using logging::Level;
using namespace soaptest;
using namespace std::chrono_literals;

// Posts SOAP documents to the members and checks how far each one gets before a method runs. A
// request that is refused early answers with an empty body, so the tests read the captured log to
// tell the refusals apart. A request that gets through is recognised by a fixed "not found" reply
// to a harmless status check. Most tests go through the main route table, while the last one
// starts agent servers on local ports of their own and posts to them over HTTP. The payment system
// list is global state, so a test that needs other settings installs them before it posts.
class SoapEnvelope : public SoapTest {};

// The probe for the whole file: no order has the id A1, so a reply equal to kNotFound proves that
// routing, login and dispatch all succeeded, without any row having to be set up first.
const std::string kCheckA1 = Check("A1");
const std::string kNotFound = CheckReply("303", "Transaction not found");

// Each case installs its own settings, posts one body and expects an empty reply. The cause is
// visible only in the log, so the expected Error lines are what separate a parse failure from
// missing settings, bad credentials or an unknown method.
TEST_F(SoapEnvelope, RefusedBeforeDispatchWithAnEmptyReply) {
    struct Case {
        std::string name;
        // The complete list installed for the case, not an addition to the fixture's entries. That
        // is how "entry missing" works: ClickUZ is present and Payme is not.
        std::vector<core::PaymentSystem> settings;
        std::string body;
        std::vector<std::string> errors;  // Error lines expected
    };
    // Valid settings for Payme, so that in the cases using them the body alone is the reason for
    // the refusal.
    const auto all = std::vector<core::PaymentSystem>{Member("Payme")};
    // Several bodies are edits of the valid request. Taking the text after "?>" drops its XML
    // declaration so another can be put in front, and "$&<x/>" writes the matched Body tag back
    // followed by an extra first child, which hides the credentials. The empty Login case also
    // sends an empty username, which shows that two empty values do not count as a match. A
    // leading blank or another letter case in a credential is refused too, so they are compared
    // exactly as sent.
    const std::vector<Case> cases = {
        {"empty body", all, "", {"Error while unmarshal xml request", "Data: "}},
        {"not XML", all, "hello", {"Error while unmarshal xml request", "Data: hello"}},
        {"unclosed", all, "<a><b></a>", {"Error while unmarshal xml request"}},
        {"windows-1251 declared", all,
         "<?xml version=\"1.0\" encoding=\"windows-1251\"?>" + kCheckA1.substr(kCheckA1.find("?>") + 2),
         {"Error while unmarshal xml request"}},
        {"version 1.1", all, "<?xml version=\"1.1\"?>" + kCheckA1.substr(kCheckA1.find("?>") + 2),
         {"Error while unmarshal xml request"}},
        {"invalid UTF-8", all, Check("A\xFF"), {"Error while unmarshal xml request"}},
        {"entry missing", {Member("ClickUZ")}, kCheckA1, {"Payment system settings disabled or not created"}},
        {"entry disabled", {Member("Payme", {{"Enabled", "no"}})}, kCheckA1,
         {"Payment system settings disabled or not created"}},
        {"entry of a customer group", {osmptest::Entry(5, "Payme", {{"Enabled", "yes"}, {"Login", kLogin}}, 3)},
         kCheckA1, {"Payment system settings disabled or not created"}},
        {"Login setting empty", {osmptest::Entry(5, "Payme", {{"Enabled", "yes"}, {"Password", kPassword}})},
         Request("CheckTransactionArguments", "", "", ""),
         {"Check login and password failed", "Login in settings is empty"}},
        {"Password setting empty", {osmptest::Entry(5, "Payme", {{"Enabled", "yes"}, {"Login", kLogin}})}, kCheckA1,
         {"Check login and password failed", "Password in settings is empty"}},
        {"username with a leading blank", all, Request("CheckTransactionArguments", "", std::string(" ") + kLogin),
         {"Check login and password failed", "Login or password is inccorect"}},
        {"password in other case", all, Request("CheckTransactionArguments", "", kLogin, "S3CR3T-PW"),
         {"Check login and password failed", "Login or password is inccorect"}},
        {"method name in other case", all, Request("checkTransactionArguments", ""),
         {"Got invalid request type, data: "}},
        {"unknown method", all, Request("PayArguments", ""), {"Got invalid request type, data: "}},
        {"no Body: no credentials", all, "<Envelope><username>agent</username></Envelope>",
         {"Check login and password failed", "Login or password is inccorect"}},
        {"two children in Body", all, std::regex_replace(kCheckA1, std::regex("<soapenv:Body>"), "$&<x/>"),
         {"Check login and password failed", "Login or password is inccorect"}},
        {"peer not allowed", {Member("Payme", {{"Allowed peer addresses", "10.1.2.3"}})}, kCheckA1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::SetPaymentSystemsForTests(c.settings);
        // Made anew for each case, so that lines logged for an earlier case cannot satisfy this
        // one.
        osmptest::LogCapture log;
        auto reply = Post("/payme", c.body);
        EXPECT_EQ(reply.body, "");
        std::vector<std::string> errors;
        for (const auto& [level, line] : log.Peek())
            if (level == Level::Error) errors.push_back(line);
        // Must stop the test on failure, because the next line indexes errors up to
        // c.errors.size(). More lines than expected are allowed.
        ASSERT_GE(errors.size(), c.errors.size());
        // rfind with position 0 can match only at the start, so this is a prefix test. It lets an
        // expected line such as "Got invalid request type, data: " stand for one that goes on with
        // request data. Order counts: the first expected text must begin the first Error line.
        for (size_t i = 0; i < c.errors.size(); ++i) EXPECT_EQ(errors[i].rfind(c.errors[i], 0), 0u) << errors[i];
        // Logged even for the refused peer and for bodies that do not parse, so the request did
        // reach the member's handler. For the peer case, which lists no errors, this and the empty
        // reply are the whole check.
        EXPECT_TRUE(log.Has(Level::Info, "Got Payme request"));
        // Bodies and settings here carry the password, so every captured line of any level is
        // searched for it.
        for (const auto& [level, line] : log.Peek()) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
    }
    // Checked once after the loop: one order or one core request from any case would show up here.
    EXPECT_TRUE(Orders().empty());
    EXPECT_TRUE(core.Requests().empty());
}

// The broken documents derive from a payment and not from a status check, so one that slipped
// through would leave an order or a core request behind.
TEST_F(SoapEnvelope, DocumentsThatAreNotWellFormedAreRefusedBeforeDispatch) {
    const std::string good = Perform("X5", "100", "101");
    for (const auto& [name, body] : xmltest::NotWellFormed(good, "X5")) {
        SCOPED_TRACE(name);
        osmptest::LogCapture log;
        EXPECT_EQ(Post("/payme", body).body, "");
        EXPECT_TRUE(log.Has(Level::Error, "Error while unmarshal xml request")) << log.All();
    }
    EXPECT_TRUE(Orders().empty());
    EXPECT_TRUE(core.Requests().empty());
    // The document they were made from pays.
    EXPECT_EQ(Call("/payme", good), PerformReply("0", "Success", "1"));
    // Guards the index on the next line. The stored id is the request's X5 with the member's name
    // and a colon in front.
    ASSERT_EQ(Orders().size(), 1u);
    EXPECT_EQ(*Orders()[0].at("transaction_id"), "Payme:X5");
}

// The same reply for all four bodies means that the method and both credentials were found
// whatever the prefixes, namespaces, attributes or comments. The third body has no transactionId
// at all and still gets "not found".
TEST_F(SoapEnvelope, DispatchReadsLocalNamesOnly) {
    // The credentials are compared after XML decoding: CDATA is unwrapped, &#97; becomes "a" and
    // &#45; becomes "-".
    const std::vector<std::pair<std::string, std::string>> bodies = {
        {"soapenv prefixes", kCheckA1},
        {"no prefixes", "<Envelope><Body><CheckTransactionArguments><username>agent</username><password>s3cr3t-pw"
                        "</password><transactionId>A1</transactionId></CheckTransactionArguments></Body></Envelope>"},
        {"other prefixes and namespaces",
         "<x:Envelope xmlns:x=\"urn:a\" xmlns:y=\"urn:b\"><x:Body><y:CheckTransactionArguments a=\"1\">"
         "<!-- c --><y:username>agent</y:username><z:password xmlns:z=\"urn:c\"><![CDATA[s3cr3t-pw]]></z:password>"
         "</y:CheckTransactionArguments></x:Body></x:Envelope>"},
        {"entities in the credentials", Request("CheckTransactionArguments", "", "&#97;gent", "s3cr3t&#45;pw")},
    };
    for (const auto& [name, body] : bodies) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Call("/payme", body), kNotFound);
    }
}

TEST_F(SoapEnvelope, MembersAndTheirRoutes) {
    // One capture for the whole loop, because the count after it spans two requests.
    osmptest::LogCapture log;
    const std::vector<std::pair<std::string, std::string>> routes = {
        {"/payme", "Got Payme request"},
        {"/clickuz", "Got ClickUZ request"},
        {"/capital_bank_uz", "Got CapitalBankUZ request"},
        {"/uzpaynet", "Got uznet request"},
        {"/universal_uzpaynet/Shop1", "Got universal uzpaynet request"},
        {"/universal_uzpaynet/Shop1/", "Got universal uzpaynet request"},
    };
    // The two Shop1 paths log the same request line, so the second would find the first one's. The
    // count of 2 after the loop is what shows that the path with a trailing slash also resolved to
    // the name Shop1.
    for (const auto& [path, line] : routes) {
        SCOPED_TRACE(path);
        auto reply = Post(path, kCheckA1);
        EXPECT_EQ(reply.headers.Get("Content-Type"), "text/xml; charset=utf-8");
        EXPECT_EQ(Stamped(reply.body), kNotFound);
        EXPECT_TRUE(log.Has(Level::Info, line));
    }
    EXPECT_EQ(log.Count(Level::Info, "Payment system: Shop1"), 2u);

    // Each member's own credentials: the universal member uses those of "Universal uzpaynet".
    core::SetPaymentSystemsForTests({Member("Payme"), Member("Universal uzpaynet", {{"Login", "other"}})});
    // The probe still carries the usual login, which Payme's entry accepts but the changed
    // universal entry does not. The next request differs just in its username and gets through.
    EXPECT_EQ(Post("/universal_uzpaynet/Shop1", kCheckA1).body, "");
    EXPECT_EQ(Call("/universal_uzpaynet/Shop1", Request("CheckTransactionArguments", "", "other")), kNotFound);

    // Only POST reaches the members.
    auto get = Get(std::string(kOsmp) + "/payme");
    // The status alone does not reveal the refusal: it is 200, and the empty body is the sign.
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.body, "");
}

// Payme and Uzpaynet share a port, ClickUZ has a port and path of its own, and CapitalBankUZ is
// configured like them but gets no server.
TEST_F(SoapEnvelope, AgentServersServeThreeMembers) {
    testenv::SetSetting("api_port", "18080");
    const unsigned short port = testenv::FreePort(), custom = testenv::FreePort(), capital = testenv::FreePort();
    // Builds an entry with the agent server flag and port set; extra items, such as a custom URL,
    // go after them.
    auto onPort = [](const std::string& name, unsigned short p, osmptest::Items extra = {}) {
        osmptest::Items items = {{"OSMPFLAG", "1"}, {"Port", std::to_string(p)}};
        items.insert(items.end(), extra.begin(), extra.end());
        return Member(name, items);
    };
    osmptest::LogCapture log;
    const core::PaymentSystems list = {onPort("Payme", port), onPort("Uzpaynet", port),
                                       onPort("ClickUZ", custom, {{"Custom URL", "/soap/click"}}),
                                       onPort("CapitalBankUZ", capital)};
    core::SetPaymentSystemsForTests(list);
    // The two calls take the same list for different ends: the one above supplies the settings the
    // members check requests against, this one opens the listeners.
    osmp_server::SetNewOSMPSettings(testenv::TestLedger(), list);
    // The listeners may not accept connections at once, so posting without this wait could fail
    // for timing alone. The capital port is left out because nothing is expected to listen there.
    ASSERT_TRUE(testenv::WaitForPort(port, 5s));
    ASSERT_TRUE(testenv::WaitForPort(custom, 5s));
    // A transport failure comes back as text starting with "failed: ", which keeps it apart from
    // an empty reply, itself an expected result below.
    auto post = [](unsigned short p, const std::string& path) {
        http::ClientRequest req;
        req.method = "POST";
        req.url = "http://127.0.0.1:" + std::to_string(p) + path;
        req.body = kCheckA1;
        req.has_body = true;
        auto res = http::Do(req);
        return res.ok ? Stamped(res.response.body) : "failed: " + res.error;
    };
    EXPECT_EQ(post(port, std::string(kOsmp) + "/payme"), kNotFound);
    EXPECT_EQ(post(port, std::string(kOsmp) + "/uzpaynet"), kNotFound);
    EXPECT_EQ(post(custom, "/soap/click"), kNotFound);
    // A custom URL replaces the default path and is not added to it, so the usual ClickUZ path
    // answers empty on that port.
    EXPECT_EQ(post(custom, std::string(kOsmp) + "/clickuz"), "");
    EXPECT_EQ(post(port, std::string(kOsmp) + "/capital_bank_uz"), "");
    EXPECT_TRUE(log.Has(Level::Error, "Unknown terminal payment system"));
    // On its own port the connection itself must fail, unlike the empty reply that the shared port
    // gives for the same path.
    EXPECT_EQ(post(capital, std::string(kOsmp) + "/capital_bank_uz").rfind("failed: ", 0), 0u);
    // Hands over an empty list, so that the servers configured here are not left as the settings
    // for later tests.
    osmp_server::SetNewOSMPSettings(testenv::TestLedger(), {});
}

}  // namespace
