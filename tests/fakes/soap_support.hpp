/*
 * Builds SOAP requests and the replies expected for them as plain strings, and posts the requests
 * to a portal that the fixture runs. A test passes a body from Perform, Check or Cancel to
 * SoapTest::Call and compares the result with PerformReply, CheckReply or CancelReply. Call passes
 * the reply through Stamped, which swaps current time stamps for "NOW", so that a reply made at an
 * unknown second can still be compared as a whole string. The login in the requests and in the
 * members' entries comes from the same constants.
 */
#pragma once
// Helpers of the SOAP agent protocol tests: request envelopes, the expected
// reply envelopes byte for byte, and the main route table with the agent data
// set, a fake core and the members' entries.

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "core/settings.hpp"
#include "fakes/osmp_fixture.hpp"
#include "ledger/testing.hpp"
#include "fakes/test_ledger.hpp"
#include "http/client.hpp"
#include "agents/soap/envelope.hpp"
#include "agents/soap/methods.hpp"

namespace soaptest {

inline constexpr const char* kLogin = "agent";
inline constexpr const char* kPassword = "s3cr3t-pw";
inline constexpr const char* kOsmp = "/customer_api/callbacks/osmp";

// Key and value go in as they are, with no XML escaping: a caller who wants "&" in a value passes
// "&amp;".
inline std::string Param(const std::string& key, const std::string& value) {
    return "<parameters><paramKey>" + key + "</paramKey><paramValue>" + value + "</paramValue></parameters>";
}

// A request as agents send it: the soapenv and uws prefixes, credentials first.
inline std::string Request(const std::string& method, const std::string& fields, const std::string& user = kLogin,
                           const std::string& password = kPassword) {
    // fields is ready XML and lands after the credentials, inside the method element. method is
    // written twice, as the opening and the closing tag.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "xmlns:uws=\"http://uws.provider.com/\"><soapenv:Header/><soapenv:Body><uws:" +
           method + "><username>" + user + "</username><password>" + password + "</password>" + fields + "</uws:" +
           method + "></soapenv:Body></soapenv:Envelope>";
}

// The default time is the instant that Check sends, written with an offset: 12:08:09+05:00 is
// 07:08:09Z.
inline std::string Perform(const std::string& txn, const std::string& amount, const std::string& clientid,
                           const std::string& time = "2024-03-05T12:08:09+05:00") {
    return Request("PerformTransactionArguments", "<amount>" + amount + "</amount><transactionId>" + txn +
                                                      "</transactionId><transactionTime>" + time +
                                                      "</transactionTime>" + Param("clientid", clientid));
}
inline std::string Check(const std::string& txn) {
    return Request("CheckTransactionArguments",
                   "<transactionId>" + txn + "</transactionId><transactionTime>2024-03-05T07:08:09Z</transactionTime>");
}
inline std::string Cancel(const std::string& txn) {
    return Request("CancelTransactionArguments", "<transactionId>" + txn + "</transactionId>");
}

// Form A of a result element with its children's XML.
inline std::string FormA(const std::string& result, const std::string& children) {
    // The line break after the XML declaration is part of the expected bytes; requests have none
    // there. ns2 is declared on the result element itself.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Body><ns2:" +
           result + " xmlns:ns2=\"http://uws.provider.com/\">" + children + "</ns2:" + result +
           "></soapenv:Body></soapenv:Envelope>";
}
// Differs from form A in its prefixes and in declaring the uws namespace on the envelope; the
// result element is fixed to GetStatementResult.
inline std::string FormB(const std::string& children) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "xmlns:ns1=\"http://uws.provider.com/\"><SOAP-ENV:Body><ns1:GetStatementResult>" +
           children + "</ns1:GetStatementResult></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}
// The order of these three elements matters, since replies are compared as text.
inline std::string Head(const std::string& msg, const std::string& status, const std::string& stamp) {
    return "<errorMsg>" + msg + "</errorMsg><status>" + status + "</status><timeStamp>" + stamp + "</timeStamp>";
}

// Expected replies; a stamp "NOW" stands for the current time (see Stamped).
inline std::string PerformReply(const std::string& status, const std::string& msg, const std::string& id = "") {
    // The stamp is fixed to "NOW", so this matches only a body that went through Stamped, as
    // Call's result has.
    return FormA("PerformTransactionResult", Head(msg, status, "NOW") + "<providerTrnId>" + id + "</providerTrnId>");
}
// Here the caller chooses the stamp: a stored time is given literally, "NOW" means a current one,
// and the default expects an empty timeStamp element. Stamped leaves such an empty element alone,
// because its pattern needs at least one character.
inline std::string CheckReply(const std::string& status, const std::string& msg, const std::string& stamp = "",
                              const std::string& id = "", const std::string& state = "",
                              const std::string& stateStatus = "", const std::string& stateMsg = "") {
    return FormA("CheckTransactionResult", Head(msg, status, stamp) + "<providerTrnId>" + id +
                                               "</providerTrnId><transactionState>" + state +
                                               "</transactionState><transactionStateErrorStatus>" + stateStatus +
                                               "</transactionStateErrorStatus><transactionStateErrorMsg>" + stateMsg +
                                               "</transactionStateErrorMsg>");
}
inline std::string CancelReply(const std::string& status, const std::string& msg, const std::string& state = "") {
    return FormA("CancelTransactionResult",
                 Head(msg, status, "NOW") + "<transactionState>" + state + "</transactionState>");
}

// The body with every timeStamp within a few seconds of now written "NOW".
inline std::string Stamped(const std::string& body) {
    static const std::regex stamp("<timeStamp>([^<]+)</timeStamp>");
    // Read once, so all stamps of a body are measured against the same second.
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::string out;
    // last marks the end of what has been copied; the text between two matches is carried over
    // unchanged.
    auto last = body.cbegin();
    for (std::sregex_iterator it(body.begin(), body.end(), stamp), end; it != end; ++it) {
        int64_t nanos = 0;
        // The stamp must end in "Z": a current time written with an offset stays as it is, and the
        // comparison then shows it. Nanoseconds are cut to whole seconds first: with now at 100,
        // 96500000000 becomes 96, which is 4 away and counts as recent.
        const bool recent = osmp::soap::ParseRFC3339((*it)[1].str(), nanos) && (*it)[1].str().back() == 'Z' &&
                            std::llabs(nanos / 1000000000 - now) <= 5;
        out.append(last, (*it)[0].first);
        out += recent ? std::string("<timeStamp>NOW</timeStamp>") : (*it)[0].str();
        last = (*it)[0].second;
    }
    out.append(last, body.cend());
    return out;
}

// A group-0 entry: the extra items, then (the first item of a name counts)
// enabled, currency 810, method 4, turn-on 1 and the agent's credentials.
inline core::PaymentSystem Member(const std::string& name, osmptest::Items extra = {}) {
    // The extra items stay in front so that they override the defaults: with {"Enabled", "no"}
    // passed, the later "yes" has no effect.
    osmptest::Items items = std::move(extra);
    items.insert(items.end(), {{"Enabled", "yes"},
                               {"Internal currency ID", "810"},
                               {"Payment method ID", "4"},
                               {"Turn on inet after payment(1,0)", "1"},
                               {"Login", kLogin},
                               {"Password", kPassword}});
    return osmptest::Entry(9, name, items);
}

// Fixture that gives each test a newly loaded ledger and the same five members, whatever an
// earlier test set.
class SoapTest : public osmptest::MainListenerAgentTest {
protected:
    void SetUp() override {
        MainListenerAgentTest::SetUp();
        ledger::Load(testenv::TestLedger(), "", nullptr);  // each test starts on a fresh database
        core::SetPaymentSystemsForTests({Member("Payme"), Member("ClickUZ"), Member("CapitalBankUZ"),
                                         Member("Uzpaynet"), Member("Universal uzpaynet")});
    }

    // POST of the body to the path under /customer_api/callbacks/osmp.
    http::ClientResponse Post(const std::string& path, const std::string& body) {
        http::ClientRequest req;
        req.method = "POST";
        req.url = portal.Base() + kOsmp + path;
        req.body = body;
        req.has_body = true;
        auto res = http::Do(req);
        // EXPECT and not ASSERT, which cannot be used in a function that returns a value; after a
        // failure the test goes on with whatever response there is.
        EXPECT_TRUE(res.ok) << res.error;
        // Any other HTTP status fails the test, so a refusal by the protocol has to show in the
        // reply's status element.
        EXPECT_EQ(res.response.status, 200);
        return res.response;
    }
    // The reply body with current time stamps written "NOW".
    std::string Call(const std::string& path, const std::string& body) { return Stamped(Post(path, body).body); }
};

}  // namespace soaptest
