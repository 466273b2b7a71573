// The customer operations against a fake core on loopback: the exact request
// of every operation, the result forms, how each read takes its reply, and an
// unreachable core.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/client.hpp"
#include "core/customer.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/log_capture.hpp"
#include "fakes/process.hpp"
#include "fakes/settings.hpp"
#include "http/message.hpp"
#include "json/json.hpp"
#include "log/log.hpp"

namespace {

using fakes::FakeServer;
using testenv::LogCapture;
using Lines = LogCapture::Lines;
using logging::Level;
using namespace std::string_literals;

// Calls the customer operations and reads of core and compares the request that arrives, the value
// returned and the lines logged. A test scripts a reply, makes the call, then uses Only() to fetch
// and clear the single recorded request and LogCapture::Take() to fetch and clear the log, so that
// the next step starts from nothing. ToNowhere() moves the shared base address to a port where no
// core answers; such calls leave no request in the fake, and ToFake() must follow if the fake is
// needed again.
constexpr const char* kNoCore = "Connection with core not available";
// Some reads log this text, and GetSlinkShaping also returns it as its message.
constexpr const char* kNot200 = "Response status code from core isnt 200";

// Leaves the other fields of the reply at their defaults; a test that needs a broken body sets
// break_body on the result.
FakeServer::Reply Reply(int status, std::string body) {
    FakeServer::Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

// The fake is new for each test, but the base address and the token are shared by the whole
// process, so SetUp writes both before any call is made.
class CoreCustomer : public ::testing::Test {
protected:
    void SetUp() override {
        testenv::SetSetting("core_token", "tok");
        ToFake();
    }
    // Separate from SetUp because loops that visit an unreachable core must come back to the same
    // fake for their next row.
    void ToFake() { core::SetBaseAddress("127.0.0.1", std::to_string(fake.Port())); }
    // Nothing is expected to listen on a port just reported free, so the connection fails at once,
    // before any request is sent.
    static void ToNowhere() { core::SetBaseAddress("127.0.0.1", std::to_string(testenv::FreePort())); }

    // The one request made so far, checked for the frame's header rule.
    FakeServer::Recorded Only() {
        auto reqs = fake.Requests();
        EXPECT_EQ(reqs.size(), 1u);
        // EXPECT lets the function go on, and ASSERT cannot be used in a function that returns a
        // value, so an empty list needs its own way out before reqs[0].
        if (reqs.empty()) return {};
        for (const auto& h : reqs[0].headers.All()) {
            bool allowed = http::EqualFold(h.name, "Host") || http::EqualFold(h.name, "Cookie") ||
                           http::EqualFold(h.name, "Content-Length");
            EXPECT_TRUE(allowed) << "unexpected header " << h.name;
        }
        EXPECT_EQ(reqs[0].headers.Get("Cookie"), "token=tok");
        // Clears the fake, not the local copy returned below. Without it the next Only() would
        // count two requests. A step that makes a request and does not call Only() has to clear
        // the list itself if an Only() follows.
        fake.ClearRequests();
        return reqs[0];
    }

    // A single Error line, whatever its text (the transport's error).
    static void ExpectOneErrorLine(LogCapture& log, const std::string& prefix = "") {
        auto lines = log.Take();
        // A failed ASSERT leaves only this helper, not the test that called it; it keeps lines[0]
        // from being read when there is none.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].first, Level::Error);
        // rfind with position 0 can match only at the start, so this is a test for the prefix.
        EXPECT_EQ(lines[0].second.rfind(prefix, 0), 0u) << lines[0].second;
        // The line must be longer than the prefix: the transport's own error text has to follow
        // it.
        EXPECT_GT(lines[0].second.size(), prefix.size()) << "no error text";
    }

    FakeServer fake;
};

// Takes each operation through the same three situations: accepted with 200, refused with 409 and
// a core that cannot be reached. An operation that returns core::Result and follows these rules
// needs only a new row in the table.
TEST_F(CoreCustomer, StandardOperations) {
    struct Case {
        const char* name;
        // A callable rather than a finished result, since each row makes its call three times.
        std::function<core::Result()> op;
        const char* method;
        const char* path;
        const char* query;
        const char* body;
    };
    const Case cases[] = {
        {"ChangeTariff", [] { return core::ChangeTariff({1, 2, 3, 4}); }, "POST", "/customer/tarifflinks", "",
         R"({"user_id":1,"account_id":2,"next_tariff_id":3,"tariff_link_id":4})"},
        {"EditProfile", [] { return core::EditProfile({7, "Ann <A&B>", "a@b.c", "+79001234567", "p\"w"}); }, "PUT",
         "/customer/profile", "",
         R"({"user_id":7,"full_name":"Ann \u003cA\u0026B\u003e","email":"a@b.c","mobile_telephone":"+79001234567","password":"p\"w"})"},
        {"MoveFunds", [] { return core::MoveFunds({10, 11, 150.5, 7}); }, "POST", "/customer/move_funds", "",
         R"({"account_id_from":10,"account_id_to":11,"amount":150.5,"user_id":7})"},
        {"PromisedPayment", [] { return core::PromisedPayment({7, 10, 100}); }, "POST",
         "/customer/promised_payments", "", R"({"user_id":7,"account_id":10,"value":100})"},
        {"CardPayment", [] { return core::CardPayment({7, 10, 555, "0042"}); }, "POST", "/customer/card_payment",
         "", R"({"user_id":7,"account_id":10,"card_id":555,"secret":"0042"})"},
        {"TurboMode", [] { return core::TurboMode({30, 7, 2}); }, "POST", "/customer/enable_turbo_mode", "",
         R"({"slink_id":30,"user_id":7,"tms_id":2})"},
        {"SuspendAccount", [] { return core::SuspendAccount({10, 7, 1700000000, 1700086400}); }, "POST",
         "/customer/enable_voluntary_blocking", "",
         R"({"account_id":10,"user_id":7,"start":1700000000,"end":1700086400})"},
        {"ResumeAccount", [] { return core::ResumeAccount({10, 7}); }, "POST",
         "/customer/disable_voluntary_blocking", "", R"({"account_id":10,"user_id":7})"},
        {"ChangeAccountIntStatus", [] { return core::ChangeAccountIntStatus({10, 7, 1}); }, "POST",
         "/customer/change_account_int_status", "", R"({"account_id":10,"user_id":7,"int_status":1})"},
        {"MakeCustomServicePayment",
         [] { return core::MakeCustomServicePayment({7, "m1", "office", "Office", "May", 299.99}); }, "POST",
         "/customer/custom_service_payment", "",
         R"({"user_id":7,"mark":"m1","service_key":"office","service_name":"Office","comment":"May","amount":299.99})"},
        {"MakeCustomServicePaymentFromAccount",
         [] { return core::MakeCustomServicePaymentFromAccount({10, "m1", "office", "Office", "May", 0.5}); },
         "POST", "/customer/custom_service_payment_account", "",
         R"({"account_id":10,"mark":"m1","service_key":"office","service_name":"Office","comment":"May","amount":0.5})"},
        {"MakeCustomServicePaymentRevokeAccount",
         [] { return core::MakeCustomServicePaymentRevokeAccount({10, "m1", "office", "Office", "", 0}); }, "POST",
         "/customer/custom_service_revoke_account", "",
         R"({"account_id":10,"mark":"m1","service_key":"office","service_name":"Office","comment":"","amount":0})"},
        {"MakeCustomServicePaymentRevoke",
         [] { return core::MakeCustomServicePaymentRevoke({7, "m1", "office", "Office", "back", 1e21}); }, "POST",
         "/customer/custom_service_revoke", "",
         R"({"user_id":7,"mark":"m1","service_key":"office","service_name":"Office","comment":"back","amount":1e+21})"},
        {"NotifyCoreTechSupportChat", [] { return core::NotifyCoreTechSupportChat(7); }, "PUT",
         "/dashboard/tech_support_chat", "", R"({"user_id":7})"},
        {"ConnectService", [] { return core::ConnectService({10, 7, 5, 1}); }, "POST", "/customer/connect_service",
         "", R"({"account_id":10,"user_id":7,"service_id":5,"is_use_bonus":1})"},
        {"ConnectTariff", [] { return core::ConnectTariff({10, 7, 6, 0}); }, "POST", "/customer/connect_tariff", "",
         R"({"account_id":10,"user_id":7,"tariff_id":6,"is_use_bonus":0})"},
        {"Connect24TVService", [] { return core::Connect24TVService(10, 77); }, "POST",
         "/customer/connect_24tv_service", "", R"({"account_id":10,"packet_id":77})"},
        {"RemoveService", [] { return core::RemoveService(7, 30); }, "DELETE", "/customer/customer_service_links",
         "user_id=7&slink_id=30", ""},
        {"Remove24TVService", [] { return core::Remove24TVService(7, "a&b=c d/é"); }, "DELETE",
         "/customer/24tv_service", "user_id=7&sub_id=a%26b%3Dc+d%2F%C3%A9", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The table holds paths without /api, which the client adds.
        const std::string path = std::string("/api") + c.path;
        LogCapture log;

        // The error in this body must be ignored: a 200 gives OK and, as checked below, no log
        // line.
        fake.Script(c.method, path, Reply(200, R"({"error":"not read"})"));
        auto r = c.op();
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.message, "OK");
        auto req = Only();
        EXPECT_EQ(req.method, c.method);
        EXPECT_EQ(req.path, path);
        EXPECT_EQ(req.query, c.query);
        EXPECT_EQ(req.body, c.body);
        // A DELETE goes out with no body and no length header; Get() gives an empty string for a
        // header that is not there.
        if (std::string(c.method) == "DELETE") {
            EXPECT_EQ(req.headers.Get("Content-Length"), "");
        }
        EXPECT_TRUE(log.Take().empty());

        fake.Script(c.method, path, Reply(409, R"({"error":"refused by core"})"));
        r = c.op();
        EXPECT_FALSE(r.ok);
        // The core's own error text reaches the caller unchanged and is logged once in the same
        // words.
        EXPECT_EQ(r.message, "refused by core");
        EXPECT_EQ(log.Take(), (Lines{{Level::Error, "refused by core"}}));
        // The refused request is not examined, so it is dropped here; otherwise Only() in the next
        // row would find two.
        fake.ClearRequests();

        ToNowhere();
        r = c.op();
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, kNoCore);
        ExpectOneErrorLine(log);
        // Back to the fake, or the next row's first call would fail to connect.
        ToFake();
    }
}

TEST_F(CoreCustomer, SubscriptionIdReachesTheCoreAsOneValue) {
    fake.Script("DELETE", "/api/customer/24tv_service", Reply(200, ""));
    // Each id would be damaged if it went into the query as it is: & would start a new parameter,
    // + would be read as a space, and %41 would be read as the letter A.
    for (const std::string id : {"a&b=c", "x y+z", "=&=", "%41"}) {
        EXPECT_TRUE(core::Remove24TVService(7, id).ok);
        // Decoding the query and comparing the whole set of values also shows that no extra
        // parameter has appeared.
        auto q = http::ParseQuery(Only().query);
        EXPECT_EQ(q, (http::Values{{"user_id", "7"}, {"sub_id", id}})) << id;
    }
}

TEST_F(CoreCustomer, BodyThatCannotBeWrittenIsNotSent) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // JSON has no form for NaN or the infinities, so encoding the body fails. One operation is
    // taken for each of the three values.
    const std::function<core::Result()> ops[] = {
        [&] { return core::MoveFunds({10, 11, nan, 7}); },
        [&] { return core::PromisedPayment({7, 10, inf}); },
        [&] { return core::MakeCustomServicePayment({7, "m", "k", "n", "c", -inf}); },
    };
    for (const auto& op : ops) {
        auto r = op();
        EXPECT_FALSE(r.ok);
        // The text is left open; the caller must only get some reason.
        EXPECT_FALSE(r.message.empty());
    }
    // Nothing was scripted, as no request may arrive at all.
    EXPECT_TRUE(fake.Requests().empty());
}

// This result has two text fields: message holds OK on success and stays empty on failure, while
// the reason for a failure goes into error.
TEST_F(CoreCustomer, ConnectSIRServiceResults) {
    struct Case {
        int status;
        std::string reply;
        bool ok;
        std::string message, error;
    };
    // An empty error in the reply and a page that is not JSON look the same to the caller: ok is
    // false and both texts are empty.
    const Case cases[] = {
        {200, "", true, "OK", ""},
        {400, R"({"error":"no such service"})", false, "", "no such service"},
        {400, R"({"error":""})", false, "", ""},
        {500, "<html>down</html>", false, "", ""},
    };
    for (const auto& c : cases) {
        fake.Script("POST", "/api/customer/connect_sir_service", Reply(c.status, c.reply));
        auto r = core::ConnectSIRService(10);
        EXPECT_EQ(r.ok, c.ok) << c.reply;
        EXPECT_EQ(r.message, c.message) << c.reply;
        EXPECT_EQ(r.error, c.error) << c.reply;
        EXPECT_EQ(Only().body, R"({"account_id":10})");
    }
    ToNowhere();
    auto r = core::ConnectSIRService(10);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "");
    // The connection failure also goes into error, not into message as with the operations above.
    EXPECT_EQ(r.error, kNoCore);
}

// A reply whose body breaks off after the head: the status decides.
TEST_F(CoreCustomer, BodyBrokenAfterTheHead) {
    // The status and headers arrive whole and the connection ends before the promised body is
    // complete.
    auto cut = [](int status, std::string body) {
        FakeServer::Reply r = Reply(status, std::move(body));
        r.break_body = true;
        return r;
    };
    LogCapture log;

    // An operation does not need the body of a 200, so losing it does not turn success into
    // failure.
    fake.Script("POST", "/api/customer/move_funds", cut(200, R"({"error":"not read at all"})"));
    EXPECT_EQ(core::MoveFunds({10, 11, 1, 7}).message, "OK");
    // The refusal stands by its status, but its reason is lost with the rest of the JSON, so
    // message and log line are both empty.
    fake.Script("POST", "/api/customer/move_funds", cut(409, R"({"error":"not enough money"})"));
    auto r = core::MoveFunds({10, 11, 1, 7});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "");  // what came is not JSON
    EXPECT_EQ(log.Take(), (Lines{{Level::Error, ""}}));

    // A read does need the body: a 200 whose data breaks off is a failure, and the part that came
    // is not handed on.
    fake.Script("GET", "/api/users/servicelinks/slink_shaping", cut(200, "shaping data that breaks off"));
    auto s = core::GetSlinkShaping(30);
    EXPECT_EQ(std::tie(s.ok, s.data, s.message),
              std::make_tuple(false, std::string(), std::string("Fail on read data from core")));
    ExpectOneErrorLine(log);
    // With a status other than 200 the status is reported, not the broken body.
    fake.Script("GET", "/api/users/servicelinks/slink_shaping", cut(500, "server error page"));
    s = core::GetSlinkShaping(30);
    EXPECT_EQ(std::tie(s.ok, s.data, s.message), std::make_tuple(false, std::string(), std::string(kNot200)));
    EXPECT_EQ(log.Take(), (Lines{{Level::Error, kNot200}}));

    fake.Script("GET", "/api/users/documents", cut(200, "%PDF-1.4 a document that breaks off"));
    // An empty string instead of the first part of the file, so a cut document cannot be taken for
    // a whole one.
    EXPECT_EQ(core::GetRowDataDoc({7, 99, 3, 1}), "");
    ExpectOneErrorLine(log);
}

// The function returns a bare number, so failures come back as 0, the same as a true zero. The log
// tells them apart for a bad status or a failed connection; a 200 without a usable number gives 0
// and logs nothing.
TEST_F(CoreCustomer, RequiredPayment) {
    struct Case {
        int status;
        std::string reply;
        double want;
        // The complete log expected for the row; an empty list means that nothing may be logged.
        Lines logged;
    };
    // The key is matched without regard to case. The string "7" is not converted to a number and
    // gives 0, and the valid amount in the 500 reply is not used.
    const Case cases[] = {
        {200, R"({"required_payment":123.45})", 123.45, {}},
        {200, R"({"REQUIRED_PAYMENT":5,"other":1})", 5, {}},
        {200, R"({"required_payment":"7"})", 0, {}},
        {200, "{}", 0, {}},
        {200, "not json", 0, {}},
        {500, R"({"required_payment":9})", 0, {{Level::Error, kNot200}}},
    };
    LogCapture log;
    for (const auto& c : cases) {
        fake.Script("GET", "/api/customer/required_payment", Reply(c.status, c.reply));
        // Exact comparison of doubles works here because the reply and the expected value are the
        // same decimal text, read to the same double.
        EXPECT_EQ(core::GetRequiredPaymentForAccount(10), c.want) << c.reply;
        EXPECT_EQ(log.Take(), c.logged) << c.reply;
        auto req = Only();
        EXPECT_EQ(req.method, "GET");
        EXPECT_EQ(req.query, "account_id=10");
        EXPECT_EQ(req.body, "");
    }
    ToNowhere();
    EXPECT_EQ(core::GetRequiredPaymentForAccount(10), 0);
    ExpectOneErrorLine(log);
}

// Keeps two kinds of nothing apart: a null from the core stays null, while an empty list, unusable
// JSON, a refusal or a lost connection is written as an empty array.
TEST_F(CoreCustomer, InvoiceDocsListForms) {
    struct Case {
        const char* name;
        int status;
        std::string reply;
        bool unreachable;
        std::string written;  // the result as the documents endpoint writes it
        Lines logged;
    };
    // The unreachable row has to stay last: the loop does not go back to the fake after
    // ToNowhere(). Unusable JSON with status 200 is not logged, unlike a refusal.
    const Case cases[] = {
        {"null", 200, "null", false, "null", {}},
        {"empty array", 200, " [ ] ", false, "[]", {}},
        {"not json", 200, "<html>", false, "[]", {}},
        {"object", 200, R"({"id":1})", false, "[]", {}},
        {"refused", 500, "[{\"id\":1}]", false, "[]", {{Level::Error, kNot200}}},
        {"no core", 0, "", true, "[]", {}},
    };
    LogCapture log;
    const core::InvoiceDocs query{7, 2, 1700000000, 1702592000};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.unreachable) {
            ToNowhere();
        } else {
            fake.Script("GET", "/api/reports/invoices_doc_list", Reply(c.status, c.reply));
        }
        auto docs = core::GetInvoiceDocs(query);
        EXPECT_EQ(json::Encode(docs, json::kEmptyArray), c.written);
        if (c.unreachable) {
            ExpectOneErrorLine(log);
            // No request was recorded for this row, so Only() below would fail.
            continue;
        }
        EXPECT_EQ(log.Take(), c.logged);
        auto req = Only();
        EXPECT_EQ(req.method, "GET");
        // The caller gives only user, type, start and end; the limit of 50 and the three zero
        // filters are added by the client.
        EXPECT_EQ(req.query, "limit=50&download=0&account_id=0&group_id=0&user_id=7&type=2&start=1700000000&end=1702592000");
    }
}

TEST_F(CoreCustomer, InvoiceDocsAreWrittenOnWithTheirKeysAndWidths) {
    // Dates that do not fit 32 bits stay 0; sums keep 32-bit precision.
    fake.Script("GET", "/api/reports/invoices_doc_list",
                Reply(200, R"([{"uid":7,"alt_id":8,"account_id":10,"expire_date":4294967296,"ext_num":12,)"
                      R"("full_name":"Ann","id":99,"invoice_date":1700000000,"is_odt_mailed":true,"is_payed":true,)"
                      R"("is_pdf_mailed":true,"is_printed":true,"kpp":"770","odt_created":true,"odt_modified":true,)"
                      R"("odt_status":2,"payment_transaction_id":555,"pdf_created":true,"pdf_modified":true,)"
                      R"("pdf_status":3,"tax":"VAT","total_sum":1.23456789,"total_sum_with_tax":16777217,)"
                      R"("total_tax":0.1},{"ID":100,"expire_date":-2147483649,"invoice_date":1.5,"total_sum":1e39}])"));
    auto docs = core::GetInvoiceDocs({7, 2, 0, 0});
    // Stops the test before docs is dereferenced without a value.
    ASSERT_TRUE(docs.has_value());
    ASSERT_EQ(docs->size(), 2u);
    // Worked values: 4294967296 is 2 to the power 32, does not fit and becomes 0. As a 32-bit
    // float 1.23456789 is written 1.2345679, and 16777217, one more than 2 to the power 24, is
    // rounded to 16777216. The other fields come out as they came in.
    EXPECT_EQ(json::Encode(docs->at(0)),
              R"({"uid":7,"alt_id":8,"account_id":10,"expire_date":0,"ext_num":12,"full_name":"Ann","id":99,)"
              R"("invoice_date":1700000000,"is_odt_mailed":true,"is_payed":true,"is_pdf_mailed":true,)"
              R"("is_printed":true,"kpp":"770","odt_created":true,"odt_modified":true,"odt_status":2,)"
              R"("payment_transaction_id":555,"pdf_created":true,"pdf_modified":true,"pdf_status":3,"tax":"VAT",)"
              R"("total_sum":1.2345679,"total_sum_with_tax":16777216,"total_tax":0.1})");
    // One bad field does not spoil the record: the id, sent under the key ID, is still read.
    // -2147483649 is one below the smallest 32-bit integer, 1.5 is not whole, and 1e39 is beyond
    // the largest 32-bit float, about 3.4e38, so all three become 0 rather than a clipped value or
    // infinity.
    const auto& second = docs->at(1);
    EXPECT_EQ(second.ID, 100);
    EXPECT_EQ(second.ExpDate, 0);
    EXPECT_EQ(second.InvoiceDate, 0);
    EXPECT_EQ(second.TotalSum, 0);
}

TEST_F(CoreCustomer, DocumentFile) {
    // The s suffix builds the string with its full length; as a plain C string it would end at the
    // zero byte, after %PDF. The zero, the 0xff and the line end show that the file is not handled
    // as text.
    const std::string file = "%PDF\0\xff\x01 bytes\r\n"s;
    LogCapture log;
    fake.Script("GET", "/api/users/documents", Reply(200, file));
    EXPECT_EQ(core::GetRowDataDoc({7, 99, 3, 1}), file);
    auto req = Only();
    EXPECT_EQ(req.method, "GET");
    // The second argument, 99, goes out as base_id, the last parameter, so the order of the struct
    // and of the query differ.
    EXPECT_EQ(req.query, "user_id=7&doc_type=3&file_type=1&base_id=99");

    fake.Script("GET", "/api/users/documents", Reply(404, "not found"));
    // The core's error page must not be passed on as if it were the document; the caller sees an
    // empty string and the log holds the reason.
    EXPECT_EQ(core::GetRowDataDoc({7, 99, 3, 1}), "");
    EXPECT_EQ(log.Take(), (Lines{{Level::Error, kNot200}}));

    ToNowhere();
    EXPECT_EQ(core::GetRowDataDoc({7, 99, 3, 1}), "");
    ExpectOneErrorLine(log);
}

TEST_F(CoreCustomer, SlinkShaping) {
    struct Case {
        int status;
        std::string reply;
        bool ok;
        std::string data, message;
        Lines logged;
    };
    // Neither JSON nor plain text, with a zero byte in front, so code that parsed the reply or
    // treated it as a C string would lose data.
    const std::string binary = "\0\x01{not json"s;
    // The first row keeps its space after the comma, which shows that the data is handed on and
    // not written anew. An empty reply with status 200 is a success, so a caller has to look at ok
    // and not at whether data is empty.
    const Case cases[] = {
        {200, R"({"rate_in":1024, "rate_out":512})", true, R"({"rate_in":1024, "rate_out":512})", "", {}},
        {200, binary, true, binary, "", {}},
        {200, "", true, "", "", {}},
        {503, R"({"error":"busy"})", false, "", kNot200, {{Level::Error, kNot200}}},
    };
    LogCapture log;
    for (const auto& c : cases) {
        fake.Script("GET", "/api/users/servicelinks/slink_shaping", Reply(c.status, c.reply));
        auto r = core::GetSlinkShaping(30);
        EXPECT_EQ(r.ok, c.ok) << c.reply;
        EXPECT_EQ(r.data, c.data) << c.reply;
        EXPECT_EQ(r.message, c.message) << c.reply;
        EXPECT_EQ(log.Take(), c.logged) << c.reply;
        EXPECT_EQ(Only().query, "slink_id=30");
    }
    ToNowhere();
    auto r = core::GetSlinkShaping(30);
    // One comparison of all three fields: data must stay empty and the message names the lost
    // connection instead of a status.
    EXPECT_EQ(std::tie(r.ok, r.data, r.message), std::make_tuple(false, std::string(), std::string(kNoCore)));
    ExpectOneErrorLine(log);
}

TEST_F(CoreCustomer, SwitchTariffSettings) {
    // Three rules that differ in data: a filled list, an empty list and null. Written out again
    // the text must be identical, so the empty list and the null may not be merged into one form.
    const std::string full =
        R"([{"id":1,"group_id":2,"priority":3,"is_enabled":1,"instant_change":true,"instant_change_count":4,)"
        R"("data":[{"tariff_id":5,"min_balance":10.5,"use_min_balance":1,"free_balance":0,"use_free_balance":0,)"
        R"("service_id":6,"tariff_name":"Fast"}]},)"
        R"({"id":7,"group_id":0,"priority":0,"is_enabled":0,"instant_change":false,"instant_change_count":0,"data":[]},)"
        R"({"id":8,"group_id":0,"priority":0,"is_enabled":0,"instant_change":false,"instant_change_count":0,"data":null}])";
    struct Case {
        const char* name;
        int status;
        std::string reply;
        std::string written;  // as the settings endpoint writes it
        Lines logged;
    };
    // An empty array stays an empty array, but a reply of another type, broken JSON or a refusal
    // becomes null. This is the reverse of the invoice list, where such failures are written as an
    // empty array.
    const Case cases[] = {
        {"rules", 200, full, full, {}},
        {"empty array", 200, "[]", "[]", {}},
        {"null", 200, "null", "null", {}},
        {"object", 200, R"({"id":1})", "null", {}},
        {"number", 200, "5", "null", {}},
        {"not json", 200, "[{", "null", {}},
        {"refused", 500, "[]", "null", {{Level::Error, "Switch tariff settings not loaded"}}},
    };
    LogCapture log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.Script("GET", "/api/settings/switch_tariffs_full", Reply(c.status, c.reply));
        auto list = core::GetSwitchTariffSettings();
        EXPECT_EQ(json::Encode(list, json::kEmptyArray), c.written);
        EXPECT_EQ(log.Take(), c.logged);
        auto req = Only();
        EXPECT_EQ(req.method, "GET");
        EXPECT_EQ(req.query, "");
    }
    ToNowhere();
    // Without a connection there is no list at all, so a caller can tell this from a core that has
    // no rules.
    EXPECT_FALSE(core::GetSwitchTariffSettings().has_value());
    ExpectOneErrorLine(log, "Switch tariff settings not loaded, error: ");
}

TEST_F(CoreCustomer, VoluntarySuspensionSettings) {
    // The keys stand in the order in which the struct is written, so reading the record and
    // encoding it again must give the same text.
    const std::string record =
        R"({"id":1,"group_id":2,"priority":3,"is_enabled":1,"min_duration":86400,"max_duration":2592000,)"
        R"("interval_duration":604800,"block_type":2,"self_unlock":1,"min_balance":50.5,"free_balance":10,)"
        R"("use_min_balance":1,"use_free_balance":0,"service_id":9,"block_id":11,"block_start":1700000000,)"
        R"("block_end":1700086400,"is_blocked":true,"can_unblock":true,"can_block":false,"service_cost":99.9})";
    LogCapture log;
    core::VoluntarySuspensionSettings out;
    // Starts with old text so that the check below proves that success empties it.
    std::string error = "stale";

    fake.Script("GET", "/api/customer/voluntary_blocking", Reply(200, record));
    // ASSERT, because the checks that follow read what this call puts into out.
    ASSERT_TRUE(core::GetVoluntarySuspensionSettings(10, 7, out, &error));
    EXPECT_EQ(json::Encode(out), record);
    EXPECT_EQ(error, "");
    auto req = Only();
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.query, "account_id=10&user_id=7");

    fake.Script("GET", "/api/customer/voluntary_blocking", Reply(200, "not json"));
    // A 200 that is not JSON still counts as success, but out is reset to defaults: the record
    // from the call before must not show through.
    EXPECT_TRUE(core::GetVoluntarySuspensionSettings(10, 7, out, &error));
    EXPECT_EQ(json::Encode(out), json::Encode(core::VoluntarySuspensionSettings{}));
    fake.ClearRequests();

    const std::string prefix = "voluntary suspension settings not loaded, error: ";
    struct Refusal {
        int status;
        std::string reply;
        std::string logged;
    };
    // The core's reason goes to the log alone, after the prefix; the caller's error gets one fixed
    // text whatever the reason. A page without a readable error leaves just the prefix in the log.
    const Refusal refusals[] = {
        {400, R"({"error":"account has no group"})", prefix + "account has no group"},
        {400, R"({"Error":"exact key"})", prefix + "exact key"},
        {500, "<html>oops</html>", prefix},
    };
    for (const auto& c : refusals) {
        fake.Script("GET", "/api/customer/voluntary_blocking", Reply(c.status, c.reply));
        // Fills out again before each refusal. It would otherwise hold defaults already, and the
        // check that a refusal resets it would prove nothing.
        json::Unmarshal(record, out, json::Mode::Strict);  // left over from an earlier call
        EXPECT_FALSE(core::GetVoluntarySuspensionSettings(10, 7, out, &error));
        EXPECT_EQ(error, "voluntary suspension settings not loaded");
        EXPECT_EQ(json::Encode(out), json::Encode(core::VoluntarySuspensionSettings{}));
        EXPECT_EQ(log.Take(), (Lines{{Level::Error, c.logged}}));
    }

    ToNowhere();
    // The refusals left the same text here, so without clearing it the check below would pass even
    // if the call wrote nothing.
    error.clear();
    EXPECT_FALSE(core::GetVoluntarySuspensionSettings(10, 7, out, &error));
    EXPECT_EQ(error, "voluntary suspension settings not loaded");
    // Unlike a refusal without a readable reason, a failed connection must add its own text after
    // the prefix.
    ExpectOneErrorLine(log, prefix);
}

}  // namespace
