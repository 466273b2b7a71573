// The provider request functions against fake providers on loopback: what
// goes on the wire, what reaches the log, and every kind of failure.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>

#include "fakes/fake_provider.hpp"
#include "fakes/process.hpp"
#include "fakes/settings.hpp"
#include "payments/paymentsystems/request.hpp"
#include "payments_support.hpp"

namespace {

using namespace std::chrono_literals;
using logging::Level;
using paytest::Answer;
using paytest::LogCapture;

// The settings outlive a test, so TearDown removes both and the next fixture starts clean. A test
// that changes either of them needs no clean-up of its own.
class ProviderRequests : public ::testing::Test {
protected:
    void SetUp() override {
        fakes::TrustFakeProviders();
        testenv::UnsetSetting("payment_providers_timeout");
    }
    void TearDown() override {
        testenv::UnsetSetting("payment_providers_ca_file");
        testenv::UnsetSetting("payment_providers_timeout");
    }
};

// Headers of a recorded request other than Host and Content-Length.
std::vector<std::pair<std::string, std::string>> OwnHeaders(const fakes::FakeServer::Recorded& r) {
    std::vector<std::pair<std::string, std::string>> out;
    // The comparison here ignores case, but the names are returned as they arrived. Callers
    // compare the whole vector, so spelling, order and extra headers all count.
    for (const auto& h : r.headers.All())
        if (!http::EqualFold(h.name, "Host") && !http::EqualFold(h.name, "Content-Length"))
            out.emplace_back(h.name, h.value);
    return out;
}

// The provider answers 500, yet each call must return true: the result tells whether a reply
// arrived, not whether its status was a success. Judging the reply is left to the caller.
TEST_F(ProviderRequests, EachFunctionSendsItsRequestAndReturnsAnyReplyBody) {
    const auto& certs = fakes::MakeTestCerts();
    using Headers = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        std::string name;
        bool demandCert;
        std::function<bool(const std::string& url, std::string& reply, std::string* error)> call;
        std::string method;
        std::string body;
        Headers headers;
        std::string makingLine;  // without the address
    };
    const std::string json = R"({"b":1,"a":"x"})";
    const std::string xml = "<req><login>m</login><password>secret</password></req>";
    std::vector<Case> cases{
        {"RFI", false,
         [](auto& url, auto& reply, auto* error) { return paymentsystems::DoGet("RFI", url, reply, error); }, "GET",
         "", {}, "Making RFI request: "},
        {"Tinkoff", false,
         [&](auto& url, auto& reply, auto* error) { return paymentsystems::DoPost("Tinkoff", url, json, reply, error); },
         "POST", json, {{"Content-Type", "application/json"}}, "Making Tinkoff request: "},
        {"PSCB Acquiring", false,
         [&](auto& url, auto& reply, auto* error) {
             // The signature is given twice under different spellings. One header is expected on
             // the wire, named Signature with the later value s2, so names are merged without
             // regard to case and the last one wins.
             return paymentsystems::DoPostWithHeaders(
                 "PSCB Acquiring", url, {{"content-type", "application/json"}, {"signature", "s1"}, {"SIGNATURE", "s2"}},
                 json, reply, error);
         },
         "POST", json, {{"Content-Type", "application/json"}, {"Signature", "s2"}}, "Making PSCB Acquiring request: "},
        {"Webmoney", false,
         [&](auto& url, auto& reply, auto* error) {
             return paymentsystems::DoPostXML("Webmoney", url, xml, reply, error);
         },
         "POST", xml, {{"Content-Type", "application/xml"}}, "Making Webmoney request: "},
        {"BSPB", true,
         [&](auto& url, auto& reply, auto* error) {
             return paymentsystems::DoPostXMLWithCrt("BSPB", url, xml, certs.client_cert, certs.client_key, reply,
                                                     error);
         },
         "POST", xml, {{"Content-Type", "application/xml"}}, "Making BSPB with cert request: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        auto provider = fakes::NewFakeProvider({true, c.demandCert});
        provider->Script(c.method, "/api/op", Answer(500, R"({"error":"internal"})"));
        // The query holds a password and a token on purpose: the target must reach the provider
        // whole, while the logged address ends at /api/op.
        const std::string url = provider->BaseUrl() + "/api/op?user=m&password=secret&token=t0k";
        std::string reply, error;
        ASSERT_TRUE(c.call(url, reply, &error)) << error;
        EXPECT_EQ(reply, R"({"error":"internal"})");
        auto reqs = provider->Requests();
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_EQ(reqs[0].method, c.method);
        EXPECT_EQ(reqs[0].target, "/api/op?user=m&password=secret&token=t0k");
        EXPECT_EQ(reqs[0].body, c.body);
        EXPECT_EQ(OwnHeaders(reqs[0]), c.headers);
        if (c.demandCert) {
            EXPECT_NE(reqs[0].client_cert_subject.find("CN=portal-test-client"), std::string::npos);
        }
        EXPECT_TRUE(log.Has(Level::Info, c.makingLine + provider->BaseUrl() + "/api/op")) << log.All();
        EXPECT_TRUE(log.Has(Level::Info, c.name + " response: {\"error\":\"internal\"}")) << log.All();
        // Neither the query's credentials nor the body's password reach the log.
        EXPECT_EQ(log.All().find("secret"), std::string::npos) << log.All();
        EXPECT_EQ(log.All().find("t0k"), std::string::npos) << log.All();
    }
}

TEST_F(ProviderRequests, PostBodiesAreLoggedNormalisedAndSentUnchanged) {
    auto provider = fakes::NewFakeProvider();
    provider->Script("POST", "/p", Answer(200, "ok"));
    LogCapture log;
    std::string reply, error;
    ASSERT_TRUE(paymentsystems::DoPost("Tinkoff", provider->BaseUrl() + "/p", R"({"b":1,"a":"x"})", reply, &error));
    // The logged copy has its keys sorted and one member to a line: b before a in the call becomes
    // a before b here.
    EXPECT_TRUE(log.Has(Level::Info, "Body: {\n\"a\": \"x\",\n\"b\": 1\n}")) << log.All();

    log.Clear();
    // An empty body is logged as null but sent as a POST of zero bytes that is still labelled as
    // JSON; the checks on reqs[1] pin this down.
    ASSERT_TRUE(paymentsystems::DoPost("Alfabank", provider->BaseUrl() + "/p", "", reply, &error));
    EXPECT_TRUE(log.Has(Level::Info, "Body: null")) << log.All();
    auto reqs = provider->Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].body, R"({"b":1,"a":"x"})");
    EXPECT_EQ(reqs[1].body, "");
    EXPECT_EQ(reqs[1].headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(reqs[1].headers.Get("Content-Length"), "0");

    log.Clear();
    // XML is logged as it stands except for the text of the password element, which becomes three
    // asterisks.
    ASSERT_TRUE(paymentsystems::DoPostXML("Webmoney", provider->BaseUrl() + "/p", "<a><password>pw</password></a>",
                                          reply, &error));
    EXPECT_TRUE(log.Has(Level::Info, "Body: <a><password>***</password></a>")) << log.All();
}

// The level depends on the function and on the kind of failure. DoGet logs both its rows at Info.
// DoPost logs a failed connection at Error but a malformed URL at Info, while DoPostXMLWithCrt
// logs even the malformed URL at Error.
TEST_F(ProviderRequests, FailuresReturnTheirErrorAtTheLevelOfEachFunction) {
    const auto& certs = fakes::MakeTestCerts();
    auto provider = fakes::NewFakeProvider();
    auto demanding = fakes::NewFakeProvider({true, true});
    provider->SetDefault(Answer(200, "ok"));
    demanding->SetDefault(Answer(200, "ok"));
    const std::string closed = "http://127.0.0.1:" + std::to_string(testenv::FreePort()) + "/x";
    // %zz is not a valid percent escape. The host is a live provider, so only the URL itself can
    // make these calls fail.
    const std::string badEscape = provider->BaseUrl() + "/x?a=%zz";

    using Call = std::function<bool(std::string& reply, std::string* error)>;
    struct Case {
        std::string what;
        Call call;
        Level level;
        bool reachesProvider;
    };
    auto get = [](std::string url) {
        return Call([url](auto& reply, auto* error) { return paymentsystems::DoGet("Sberbank", url, reply, error); });
    };
    auto post = [](std::string url) {
        return Call([url](auto& reply, auto* error) { return paymentsystems::DoPost("Tinkoff", url, "{}", reply, error); });
    };
    auto xml = [](std::string url) {
        return Call([url](auto& reply, auto* error) { return paymentsystems::DoPostXML("Webmoney", url, "<a/>", reply, error); });
    };
    auto withCrt = [](std::string url, std::string cert, std::string key) {
        return Call([=](auto& reply, auto* error) {
            return paymentsystems::DoPostXMLWithCrt("BSPB", url, "<a/>", cert, key, reply, error);
        });
    };
    // The rows with missing, mismatched or unnamed key files go to the server that demands a
    // certificate, yet must fail locally before any connection. The last row offers no certificate
    // at all and is turned away by the server.
    std::vector<Case> cases{
        {"GET, no listener", get(closed), Level::Info, false},
        {"POST, no listener", post(closed), Level::Error, false},
        {"XML, no listener", xml(closed), Level::Error, false},
        {"GET, broken escape", get(badEscape), Level::Info, false},
        {"POST, broken escape", post(badEscape), Level::Info, false},
        {"cert, broken escape", withCrt(badEscape, certs.client_cert, certs.client_key), Level::Error, false},
        {"cert, key file missing", withCrt(demanding->BaseUrl() + "/x", certs.client_cert, certs.dir + "/none.key"),
         Level::Error, false},
        {"cert, key of another pair", withCrt(demanding->BaseUrl() + "/x", certs.client_cert, certs.other_key),
         Level::Error, false},
        {"cert, no files named", withCrt(demanding->BaseUrl() + "/x", "", ""), Level::Error, false},
        {"no client certificate to a demanding server", post(demanding->BaseUrl() + "/x"), Level::Error, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        // Both providers are shared by all rows, so a row is judged by the change in the count,
        // not by its value.
        size_t before = provider->Connections() + demanding->Connections();
        // The reply starts non-empty to show that a failed call clears what an earlier one left
        // there.
        std::string reply = "stale", error;
        EXPECT_FALSE(c.call(reply, &error));
        EXPECT_EQ(reply, "");
        ASSERT_FALSE(error.empty());
        EXPECT_TRUE(log.Has(c.level, error)) << log.All();
        EXPECT_EQ(provider->Requests().size() + demanding->Requests().size(), 0u);
        // The row's name selects this check: rfind at position 0 tests for a leading "cert,", and
        // "escape" adds the GET and POST rows with the malformed URL. Renaming a row can silently
        // drop its check.
        if (c.what.rfind("cert,", 0) == 0 || c.what.find("escape") != std::string::npos) {
            EXPECT_EQ(provider->Connections() + demanding->Connections(), before) << "a connection was opened";
        }
    }
}

TEST_F(ProviderRequests, ServerCertificatesAreVerifiedAgainstTheTrustedRoots) {
    auto provider = fakes::NewFakeProvider();
    provider->SetDefault(Answer(200, "ok"));
    // This undoes part of SetUp: the fake's certificate now has no trusted root, so both calls
    // below must fail before a request is sent.
    testenv::UnsetSetting("payment_providers_ca_file");
    LogCapture log;
    std::string reply, error;
    EXPECT_FALSE(paymentsystems::DoPost("Tinkoff", provider->BaseUrl() + "/x", "{}", reply, &error));
    EXPECT_TRUE(log.Has(Level::Error, error)) << log.All();
    EXPECT_FALSE(paymentsystems::DoGet("Sberbank", provider->BaseUrl() + "/x", reply, &error));
    EXPECT_TRUE(log.Has(Level::Info, error)) << log.All();
    EXPECT_TRUE(provider->Requests().empty());

    // The same running provider is accepted as soon as the root is back, so the setting takes
    // effect on the next call.
    fakes::TrustFakeProviders();
    EXPECT_TRUE(paymentsystems::DoGet("Sberbank", provider->BaseUrl() + "/x", reply, &error)) << error;
    EXPECT_EQ(reply, "ok");
}

TEST_F(ProviderRequests, AProviderThatNeverAnswersIsGivenUpAfterTheTimeOut) {
    auto provider = fakes::NewFakeProvider();
    // The answer comes after 4 s, longer than both one-second time-outs together, so neither call
    // can receive it.
    provider->SetDefault(Answer(200, "late", 4s));
    testenv::SetSetting("payment_providers_timeout", "1");
    std::string reply, error;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(paymentsystems::DoGet("Sberbank", provider->BaseUrl() + "/x", reply, &error));
    EXPECT_FALSE(paymentsystems::DoPost("Tinkoff", provider->BaseUrl() + "/x", "{}", reply, &error));
    auto took = std::chrono::steady_clock::now() - start;
    // Two calls of one second each take about 2 s. The upper bound leaves room for a slow machine
    // but stays below the 4 s of the first answer; the lower bound shows that each call waits its
    // full second.
    EXPECT_LT(took, 3500ms);
    EXPECT_GE(took, 2s);
}

TEST_F(ProviderRequests, TimeOutSetting) {
    struct Case {
        const char* value;
        long seconds;
    };
    // Of these values only 15 is used as it is. Unset, zero, negative and non-numeric values fall
    // back to 60, so zero does not mean waiting without limit. A null pointer marks the unset
    // case.
    for (const Case& c : std::vector<Case>{{nullptr, 60}, {"15", 15}, {"0", 60}, {"-3", 60}, {"abc", 60}}) {
        if (c.value) {
            testenv::SetSetting("payment_providers_timeout", c.value);
        } else {
            testenv::UnsetSetting("payment_providers_timeout");
        }
        EXPECT_EQ(paymentsystems::ProviderTimeoutSeconds(), c.seconds) << (c.value ? c.value : "unset");
    }
}

}  // namespace
