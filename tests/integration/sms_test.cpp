// The SMS gateway client against a fake gateway (the request it gets, how its
// replies are read, the password kept out of the log), the second
// registration request, and the SMS relay through the real route table.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "fakes/fake_server.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/portal_server.hpp"
#include "fakes/process.hpp"
#include "fakes/settings.hpp"
#include "http/client.hpp"
#include "integrations/sms_service/sms_service.hpp"
#include "log/log.hpp"
#include "session/session.hpp"

namespace {

using fakes::FakeServer;
using testenv::LogCapture;

// Holds an ampersand and a blank, so its raw form differs from the encoded one, s3cr%26t+pw. A
// leak of either form can then be recognised in the log.
constexpr const char* kGatewayPass = "s3cr&t pw";
// Needs no escaping, so the same text can be compared with the outgoing query and searched for in
// the log.
constexpr const char* kRelayPass = "relay-Secret";
constexpr const char* kRelayToken = "tok-123";

// Gives each test a gateway of its own that accepts every message, together with a complete set of
// settings pointing at it. Tests then spoil one thing at a time: a setting, or the scripted reply.
class SmsGateway : public ::testing::Test {
protected:
    void SetUp() override {
        // The address ends in "?" because the client appends its parameters directly behind it and
        // adds no separator.
        testenv::SetSetting("sms_service_url", (gateway_.BaseUrl() + "/sys/send.php?"));
        testenv::SetSetting("sms_service_login", "portal login");
        testenv::SetSetting("sms_service_pass", kGatewayPass);
        testenv::SetSetting("smsc_sender_name", "Orvex");
        // LOGIN and PASS are the words the client replaces with the user's login and password. The
        // registration test checks the finished text.
        testenv::SetSetting("smsc_msg_template", "Login: LOGIN, password: PASS");
        gateway_.Script("GET", "/sys/send.php", {200, R"({"id":7,"cnt":1})"});
    }
    // Settings outlive the fixture, so each one is taken back. The list includes
    // send_sms_to_registered, which SetUp() does not set but one of the tests does.
    void TearDown() override {
        for (const char* key : {"sms_service_url", "sms_service_login", "sms_service_pass", "smsc_sender_name",
                                "smsc_msg_template", "send_sms_to_registered"})
            testenv::UnsetSetting(key);
    }

    // As a member it is constructed before SetUp() runs, so its address is already known when the
    // settings are written.
    FakeServer gateway_;
};

TEST_F(SmsGateway, RequestCarriesTheParametersInOrder) {
    struct Case {
        std::string serviceSuffix;  // after the gateway's address
        std::string phone, msg;
        std::string target;  // what the gateway receives
    };
    // The encoded form of the login and password from SetUp(): the blank becomes "+" and the
    // ampersand %26.
    const std::string creds = "login=portal+login&psw=s3cr%26t+pw";
    // The phone is encoded by other rules than the message. A plus sign stays in the phone but
    // becomes %2B in the message, and a blank is %20 in the phone but "+" in the message.
    // Characters that would start a new parameter or a fragment, "&" and "#", are escaped in both.
    const Case cases[] = {
        {"/sys/send.php?", "79001112233", "Hi there", "/sys/send.php?" + creds +
                                                          "&phones=79001112233&mes=Hi+there&fmt=3&sender=Orvex&cost=3"},
        // A blank goes out as "+", "&" as %26, "+" as %2B; the phone's plus sign stays.
        {"/sys/send.php?", "+79001112233", "a&b+c~d.e_f-g/h",
         "/sys/send.php?" + creds + "&phones=+79001112233&mes=a%26b%2Bc~d.e_f-g%2Fh&fmt=3&sender=Orvex&cost=3"},
        // A blank cannot stand in the request line: %20, beside the plus sign kept as it is.
        {"/sys/send.php?", "+7 912", "x", "/sys/send.php?" + creds + "&phones=+7%20912&mes=x&fmt=3&sender=Orvex&cost=3"},
        // The address's own parameters come first.
        {"/sys/send.php?charset=utf-8&", "7900", "x",
         "/sys/send.php?charset=utf-8&" + creds + "&phones=7900&mes=x&fmt=3&sender=Orvex&cost=3"},
        // A phone cannot add parameters of its own or cut the rest off.
        {"/sys/send.php?", "7900&psw=x#y", "x",
         "/sys/send.php?" + creds + "&phones=7900%26psw=x%23y&mes=x&fmt=3&sender=Orvex&cost=3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phone);
        testenv::SetSetting("sms_service_url", (gateway_.BaseUrl() + c.serviceSuffix));
        // Drops what earlier cases sent, so that exactly one request is expected below and got[0]
        // belongs to this case.
        gateway_.ClearRequests();
        auto sent = sms_service::SendSms(c.phone, c.msg);
        EXPECT_TRUE(sent.ok) << sent.text;
        auto got = gateway_.Requests();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].method, "GET");
        EXPECT_EQ(got[0].target, c.target);
        EXPECT_EQ(got[0].body, "");
    }
    // Called directly to reach the sender, which the cases above keep plain. It follows the
    // phone's rule for blanks, %20, and a non-ASCII letter is escaped byte by byte: é is C3 A9 in
    // UTF-8 and so becomes %C3%A9.
    EXPECT_EQ(sms_service::BuildURL("http://g/?", "l", "p", "+7 912", "m", "S n\xC3\xA9"),
              "http://g/?login=l&psw=p&phones=+7%20912&mes=m&fmt=3&sender=S%20n%C3%A9&cost=3");
}

TEST_F(SmsGateway, RepliesDecideTheOutcome) {
    struct Case {
        int status;
        std::string body;
        bool ok;
        std::string text;
        // The first line is the reply body as received. A second one follows only when the error
        // code is one the client can explain.
        std::vector<std::string> errors;  // the Error lines, in order
    };
    const std::string noText = "Refused by the SMS gateway without a description";
    // The status is judged first, so a 404 fails even with "cnt" in its body. After that the mere
    // presence of "cnt" means success, even as null and beside an error, and the key is
    // case-sensitive. An explanation needs a known whole-number code and a textual error: "3", 3.5
    // and 12 give none, and with the error 5 both the text and the explanation are lost.
    const Case cases[] = {
        {200, R"({"id":7,"cnt":1})", true, R"({"id":7,"cnt":1})", {}},
        {200, R"({"cnt":null,"error":"x","error_code":3})", true, R"({"cnt":null,"error":"x","error_code":3})", {}},
        {200, R"({"error":"x","error_code":3})", false, "x", {R"({"error":"x","error_code":3})", "Low balance, error:x"}},
        {200, R"({"error":"p","error_code":1})", false, "p", {R"({"error":"p","error_code":1})", "Parameters error, error:p"}},
        {200, R"({"error":"b","error_code":9})", false, "b",
         {R"({"error":"b","error_code":9})", "Too many concurrent requests, error:b"}},
        {200, R"({"error":"y","error_code":12})", false, "y", {R"({"error":"y","error_code":12})"}},
        {200, R"({"error":"y","error_code":"3"})", false, "y", {R"({"error":"y","error_code":"3"})"}},
        {200, R"({"error":"y","error_code":3.5})", false, "y", {R"({"error":"y","error_code":3.5})"}},
        {200, R"({"error":5,"error_code":3})", false, noText, {R"({"error":5,"error_code":3})"}},
        {200, R"({"CNT":1})", false, noText, {R"({"CNT":1})"}},
        {200, "not json", false, noText, {"not json"}},
        {200, "", false, noText, {""}},
        {503, "down", false, "Code from smsc =503", {"down"}},
        {404, R"({"cnt":1})", false, "Code from smsc =404", {R"({"cnt":1})"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
        gateway_.Script("GET", "/sys/send.php", {c.status, c.body});
        // Declared inside the loop, so each case starts with a capture of its own and the list of
        // errors below holds no lines from the case before.
        LogCapture log;
        auto sent = sms_service::SendSms("7900", "m");
        EXPECT_EQ(sent.ok, c.ok);
        EXPECT_EQ(sent.text, c.text);
        std::vector<std::string> errors;
        // Keeps the Error lines in the order they were logged. They are compared as a whole, so an
        // additional error line fails the case just as a missing one does.
        for (const auto& [level, line] : log.Peek())
            if (level == logging::Level::Error) errors.push_back(line);
        EXPECT_EQ(errors, c.errors);
    }
}

TEST_F(SmsGateway, RequestsWithoutAReplyKeepThePasswordOutOfTheLog) {
    struct Case {
        std::string url;
        std::string logPrefix;
        std::string textPrefix;  // of the returned message
    };
    // A port that was free a moment ago has no listener, so connecting to it fails at once instead
    // of running into a timeout.
    const std::string closed = "http://127.0.0.1:" + std::to_string(testenv::FreePort()) + "/send?";
    // Two kinds of failure are covered, with different log prefixes: addresses that cannot be
    // parsed, such as one with a control character or without a scheme, and requests that are
    // attempted but get no reply. Both messages tend to quote the address, and the address
    // contains the password.
    const Case cases[] = {
        {closed, "GET req is failed ,error:", "Error"},
        {"http://127.0.0.1\x01/send?", "sms_service_url not loaded, error:parse \"", "parse \""},
        {":no-scheme?", "sms_service_url not loaded, error:parse \"", "parse \""},
        {"", "GET req is failed ,error:", "Error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        testenv::SetSetting("sms_service_url", c.url);
        LogCapture log;
        auto sent = sms_service::SendSms("7900", "m");
        EXPECT_FALSE(sent.ok);
        EXPECT_EQ(sent.text.rfind(c.textPrefix, 0), 0u) << sent.text;
        EXPECT_TRUE(log.HasPrefix(logging::Level::Error, c.logPrefix)) << log.All();
        // Both the raw and the encoded password are searched for. The encoded text stops before
        // the blank, so it is found whether that was written as "+" or as %20.
        for (const char* secret : {kGatewayPass, "s3cr%26t"}) {
            EXPECT_EQ(log.All().find(secret), std::string::npos) << log.All();
            EXPECT_EQ(sent.text.find(secret), std::string::npos) << sent.text;
        }
    }
    // Confirms that each case replaced the address from SetUp() and none was quietly answered by
    // the working gateway.
    EXPECT_TRUE(gateway_.Requests().empty());
}

TEST_F(SmsGateway, SecondRegistrationRequestFollowsTheSetting) {
    struct Case {
        const char* setting;  // nullptr: unset
        int gatewayStatus;
        bool sends;
        int status;
        std::string registerStatus, registerMsg;
        std::string logLine;
    };
    const std::string checkLog = "Check customer portal`s log";
    const std::string unsupported = "Unsupported value for config param 'send_sms_to_registered'";
    // Only the exact lower-case words "yes" and "no" are accepted; other spellings and a missing
    // setting count as unsupported and send nothing. Refusing to send under "no" is a normal
    // outcome with status 200, while a gateway failure under "yes" gives 400.
    const Case cases[] = {
        {"yes", 200, true, 200, "ok", "sms is sended one more time", "Success response from smsc:{\"id\":7,\"cnt\":1}"},
        {"yes", 500, true, 400, "Error", checkLog, "Error response from smsc:Code from smsc =500"},
        {"no", 200, false, 200, "Already registered", "Client already registered, sms with login/pass sended earlier",
         "Client with Phone +7900 already registered"},
        {"YES", 200, false, 400, "Error", checkLog, unsupported},
        {"No", 200, false, 400, "Error", checkLog, unsupported},
        {nullptr, 200, false, 400, "Error", checkLog, unsupported},
    };
    // The login doubles as the phone number: it is used both as the recipient and inside the text.
    core::HotSpotUser held;
    held.Login = "+7900";
    held.Password = "ab12cd34";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "unset");
        if (c.setting) {
            testenv::SetSetting("send_sms_to_registered", c.setting);
        } else {
            // The case before left its own value behind, so the setting has to be removed, not
            // just left alone.
            testenv::UnsetSetting("send_sms_to_registered");
        }
        // The body is the successful one in every case. With status 500 it shows that the status
        // alone is enough to make the sending fail.
        gateway_.Script("GET", "/sys/send.php", {c.gatewayStatus, R"({"id":7,"cnt":1})"});
        gateway_.ClearRequests();
        LogCapture log;
        http::Response resp;
        // The reply starts with both result fields blank and a URL that has nothing to do with the
        // SMS. The call must fill in the first two and leave the URL as it was.
        sms_service::RegistrationReply reply{{"URL", "u"}, {"client_register_status", ""}, {"client_register_msg", ""}};
        sms_service::SendSmsByParam(resp, held, reply);
        EXPECT_EQ(resp.status, c.status);
        EXPECT_EQ(reply["client_register_status"], c.registerStatus);
        EXPECT_EQ(reply["client_register_msg"], c.registerMsg);
        EXPECT_EQ(reply["URL"], "u");
        // Exactly one such line is wanted, so a message logged twice fails as well.
        EXPECT_EQ(log.CountPrefix(c.logLine), 1u) << log.All();
        auto got = gateway_.Requests();
        ASSERT_EQ(got.size(), c.sends ? 1u : 0u);
        if (c.sends) {
            // The template yields "Login: +7900, password: ab12cd34", where ":" becomes %3A, ","
            // becomes %2C and the plus sign %2B, while the same number keeps its plus in phones.
            // The ampersands at both ends make sure that the parameters match in full.
            EXPECT_NE(got[0].query.find("&phones=+7900&mes=Login%3A+%2B7900%2C+password%3A+ab12cd34&"),
                      std::string::npos)
                << got[0].query;
        }
    }
}

// The relay through the real route table.
class SmsRelay : public SmsGateway {
protected:
    void SetUp() override {
        // The base comes first, so the gateway settings are in place as well before portal::Init()
        // and the server start.
        SmsGateway::SetUp();
        testenv::SetSetting("smsc_special_url_enabled", "yes");
        testenv::SetSetting("smsc_special_url_token", kRelayToken);
        portal::Init();
        std::string error;
        // The empty first argument adds no test routes: the relay is reached through the main
        // table alone.
        ASSERT_TRUE(server_.Start({}, &error)) << error;
    }
    void TearDown() override {
        // The server stops first, so no handler can run while the settings are being removed one
        // after another.
        server_.Stop();
        testenv::UnsetSetting("smsc_special_url_enabled");
        testenv::UnsetSetting("smsc_special_url_token");
        SmsGateway::TearDown();
    }
    // The query is passed with its leading "?" and must already be encoded. No session is sent
    // along. A failed connection is reported by EXPECT because gtest's ASSERT macros cannot be
    // used in a function that returns a value.
    http::ClientResponse Get(const std::string& query) {
        http::ClientRequest req;
        req.url = server_.Base() + "/customer_api/sms/send_smsc" + query;
        auto res = http::Do(req);
        EXPECT_TRUE(res.ok) << res.error;
        return res.response;
    }

private:
    testenv::PortalServer server_;
};

// The message is inserted without JSON escaping, which is enough for the plain texts used here.
// The newline at the end is part of the reply.
std::string ErrorBody(const std::string& message) { return "{\"error\":\"" + message + "\"}\n"; }

TEST_F(SmsRelay, RefusalsInOrder) {
    struct Case {
        const char* enabled;
        const char* token;  // the configured token
        std::string query;
        std::string error;
    };
    const std::string full = "&login=l&password=p&sender=s&to=7900&msg=m";
    // The first failing check decides the answer: enabled, token present, token equal, then login,
    // password, sender, to and msg. The request that lacks both password and msg therefore names
    // only the password. Token comparison is exact, so a shorter, a longer and an upper-case
    // variant are all refused.
    const Case cases[] = {
        {"Yes", kRelayToken, "?token=tok-123" + full, "Not enabled"},
        {"", kRelayToken, "?token=tok-123" + full, "Not enabled"},
        {"yes", kRelayToken, "?" + full.substr(1), "Not found token in request"},
        {"yes", kRelayToken, "?token=tok-12" + full, "Token is invalid"},
        {"yes", kRelayToken, "?token=TOK-123" + full, "Token is invalid"},
        {"yes", kRelayToken, "?token=tok-1234" + full, "Token is invalid"},
        // The second value of a parameter is never looked at.
        {"yes", kRelayToken, "?token=bad&token=tok-123" + full, "Token is invalid"},
        // Without a configured token the relay is open to nobody.
        {"yes", "", "?token=" + full, "Token is invalid"},
        {"yes", kRelayToken, "?token=tok-123&password=p&sender=s&to=7900&msg=m", "Not found login in request"},
        {"yes", kRelayToken, "?token=tok-123&login=l&sender=s&to=7900", "Not found password in request"},
        {"yes", kRelayToken, "?token=tok-123&login=l&password=p&to=7900&msg=m", "Not found sender in request"},
        {"yes", kRelayToken, "?token=tok-123&login=l&password=p&sender=s&msg=m", "Not found to in request"},
        {"yes", kRelayToken, "?token=tok-123&login=l&password=p&sender=s&to=7900", "Not found msg in request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        // The settings change while the server is running, and each case depends on the next
        // request seeing the new values.
        testenv::SetSetting("smsc_special_url_enabled", c.enabled);
        testenv::SetSetting("smsc_special_url_token", c.token);
        LogCapture log;
        auto resp = Get(c.query);
        EXPECT_EQ(resp.status, 400);
        EXPECT_EQ(resp.body, ErrorBody(c.error));
        EXPECT_TRUE(log.Has(logging::Level::Info, "Got send sms (smsc) request"));
        // For a disabled relay the log uses a longer wording than the reply; in the other cases
        // both carry the same text.
        EXPECT_TRUE(log.Has(logging::Level::Error, c.error == "Not enabled" ? "Send sms (smsc) not enabled" : c.error))
            << log.All();
    }
    EXPECT_TRUE(gateway_.Requests().empty());
}

TEST_F(SmsRelay, SendsWithTheCallersCredentials) {
    LogCapture log;
    // The parameters arrive encoded and are decoded once: %2B7900 is +7900 and 1%261 is 1&1. The
    // second "to" is there to be ignored.
    auto resp = Get(std::string("?token=") + kRelayToken + "&login=partner&password=" + kRelayPass +
                    "&sender=Shop&to=%2B7900&msg=Your+code+1%261&to=ignored");
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, "OK");
    auto got = gateway_.Requests();
    ASSERT_EQ(got.size(), 1u);
    // The caller's login, password and sender take the place of the configured ones, and the
    // values are encoded again for the gateway. The phone keeps its plus sign and the ampersand in
    // the message is escaped, so it cannot start a new parameter.
    EXPECT_EQ(got[0].query, std::string("login=partner&psw=") + kRelayPass +
                                "&phones=+7900&mes=Your+code+1%261&fmt=3&sender=Shop&cost=3");
    EXPECT_TRUE(log.Has(logging::Level::Info, "Login: partner, Sender: Shop, To: +7900, MSG: Your code 1&1"));
    EXPECT_TRUE(log.Has(logging::Level::Info, "SMS (smsc) sended"));
    EXPECT_EQ(log.All().find(kRelayPass), std::string::npos) << log.All();
    EXPECT_EQ(log.All().find(kRelayToken), std::string::npos) << log.All();

    // From here the gateway refuses. The caller gets only a general message, while the gateway's
    // own text, "low", goes to the log.
    gateway_.Script("GET", "/sys/send.php", {200, R"({"error":"low","error_code":3})"});
    log.Clear();
    resp = Get(std::string("?token=") + kRelayToken + "&login=l&password=p&sender=s&to=7900&msg=m");
    EXPECT_EQ(resp.status, 400);
    EXPECT_EQ(resp.body, ErrorBody("Send sms failed"));
    EXPECT_TRUE(log.Has(logging::Level::Error, "Send sms (smsc) error: low"));
}

}  // namespace
