// The CKassa agent protocol through the main route table against MariaDB and
// a fake core: the envelope (body, charset, request and reply signatures),
// the account check, payments with their repeats and concurrency, the payment
// check and revocations with the core accepting, refusing or staying silent.

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "text/md5.hpp"
#include "core/settings.hpp"
#include "fakes/osmp_fixture.hpp"
#include "fakes/process.hpp"
#include "fakes/settings.hpp"
#include "fakes/test_ledger.hpp"
#include "fakes/xml_faults.hpp"
#include "agents/ckassa/ckassa.hpp"
#include "agents/osmp_server/server.hpp"

namespace {

using logging::Level;
using osmptest::Items;
using namespace std::chrono_literals;

// The main route table serves the protocol here, and an agent's own port uses the same path unless
// its entry sets a Custom URL, as the last test shows.
constexpr const char* kPath = "/customer_api/callbacks/osmp/ckassa";
// The shared secret is appended to the signed text before hashing, for requests and replies alike.
// It is never sent in clear, so both sides must hold the same value.
constexpr const char* kSecret = "s3cret";
// On its own this is also the whole reply to a body that cannot be read as a document. The
// trailing newline counts, since replies are compared byte for byte.
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// Extra items come after the password, and an item is read from its first occurrence, so passing
// another Password here would have no effect. A test that must override an item present by default
// builds its entry with osmptest::Entry instead, as PayRefusals does.
core::PaymentSystem CKassa(Items extra = {}) {
    Items items = {{"Password", kSecret}};
    items.insert(items.end(), extra.begin(), extra.end());
    return osmptest::AgentEntry("CKassa", items);
}

// A request document whose sign is computed over params (or given).
std::string Doc(const std::string& params, std::string sign = "", const std::string& head = "") {
    // An empty sign means "compute the right one", so this helper cannot build a document whose
    // sign is empty or absent; the "no sign" case writes its document by hand. The hash covers the
    // text between the params tags exactly as passed, before any charset decoding or entity
    // handling.
    if (sign.empty()) sign = text::GetMD5Hash(params + kSecret);
    return head + "<request><params>" + params + "</params><sign>" + sign + "</sign></request>";
}
// The same value Doc computes by default. It is needed a second time because the reply's own
// signature covers the request's sign.
std::string SignOf(const std::string& params) { return text::GetMD5Hash(params + kSecret); }

// The acts used here are 1 for the account check, 2 for a payment, 4 for the payment check and 8
// for a revocation. Other values are answered with code 29 once the signature holds.
std::string Act(const std::string& act, const std::string& rest = "") { return "<act>" + act + "</act>" + rest; }
// The amount is a whole number of hundredths: "10000" stands for 100.00 and "150" for 1.50. It is
// passed as text so that tests can also send malformed amounts.
std::string Pay(const std::string& amount, const std::string& payID, const std::string& account = "101") {
    return Act("2", "<account>" + account + "</account><pay_amount>" + amount + "</pay_amount><pay_id>" + payID +
                        "</pay_id>");
}

// The reply: declaration, params with the fields given, the signature over
// them with the request's sign.
std::string Reply(const std::string& code, const std::string& text, const std::string& requestSign,
                  const std::string& more = "") {
    // Field order matters, because the signature is taken over this exact text: err_code,
    // err_text, then whatever the act adds, such as reg_id or the account fields. Values in text
    // and more must be given already escaped, as they appear on the wire.
    const std::string params = "<err_code>" + code + "</err_code><err_text>" + text + "</err_text>" + more;
    return kDecl + "<response><params>" + params + "</params><sign>" +
           text::GetMD5Hash(params + requestSign + kSecret) + "</sign></response>";
}
// Refusals made before the request's signature has been accepted have this form: payments
// disabled, access denied, sign not correct. There is no sign element in them, unlike the refusals
// that follow a good signature.
std::string Unsigned(const std::string& code, const std::string& text) {
    return kDecl + "<response><params><err_code>" + code + "</err_code><err_text>" + text +
           "</err_text></params></response>";
}

// Holds the helpers that turn params into a signed call and into the reply expected for it, plus
// the bodies expected at the fake core. Most tests pair Send(params) with Expect(params, ...), so
// the same params text feeds both the request's sign and the reply's.
class OsmpCKassa : public osmptest::MainListenerAgentTest {
protected:
    // The base fixture has to be up first; then one default entry is registered. A test that needs
    // other settings replaces the whole list later, so nothing of this entry remains in that test.
    void SetUp() override {
        MainListenerAgentTest::SetUp();
        core::SetPaymentSystemsForTests({CKassa()});
    }

    // The body goes out untouched, which lets tests send broken escapes or bodies shorter than the
    // prefix. Status 200 is expected for refusals too: the protocol reports errors in the
    // document, not in the HTTP status.
    http::ClientResponse PostRaw(const std::string& body) {
        http::ClientRequest req;
        req.method = "POST";
        req.url = portal.Base() + kPath;
        req.body = body;
        // Set even when the body is empty, so the "empty body" case still goes out as a POST with
        // a body of zero length.
        req.has_body = true;
        req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
        auto res = http::Do(req);
        EXPECT_TRUE(res.ok) << res.error;
        EXPECT_EQ(res.response.status, 200);
        return res.response;
    }
    // The document behind the 7-byte prefix, URL-encoded.
    std::string Call(const std::string& document) { return PostRaw(http::QueryEscape("params=" + document)).body; }
    // The params signed and sent; the reply expected for that request.
    std::string Send(const std::string& params) { return Call(Doc(params)); }
    // Fits only requests signed by Doc's default, since it recomputes that lower-case sign. A
    // request sent with another sign needs Reply with that very sign, as the upper-case case does.
    std::string Expect(const std::string& params, const std::string& code, const std::string& text,
                       const std::string& more = "") {
        return Reply(code, text, SignOf(params), more);
    }
    // The order must exist, because the first row is taken without a check. A NULL state is
    // returned as the text "NULL", which keeps it apart from state 0.
    std::string State(int64_t id) {
        return tdb.Query("SELECT state FROM payment_orders WHERE id = " + std::to_string(id))[0]["state"].value_or("NULL");
    }
    // Compared as plain text, so key order and number format matter: an amount of 97.50 is sent as
    // 97.5. The T stands where WithoutDate has replaced the time of the call. Currency 810, method
    // 4 and turn_on_inet 1 are the entry's settings, the same values PayRefusals lists in its base
    // items.
    static std::string Credit(const std::string& account, const std::string& amount) {
        return "{\"account_id\":" + account + ",\"payment_incurrency\":" + amount +
               ",\"currency_id\":810,\"actual_date\":T,\"burn_time\":0,\"method\":4,\"admin_comment\":\"Payment from "
               "CKassa\",\"comment\":\"Payment from CKassa\",\"payment_ext_number\":\"\",\"payment_to_invoice\":0,"
               "\"turn_on_inet\":1}";
    }
    // Unlike a credit, a reversal goes out with method 3 and turn_on_inet 0 whatever the entry's
    // settings say. The caller passes the amount with its minus sign, for example "-97.5".
    static std::string Reversal(const std::string& account, const std::string& amount) {
        return "{\"account_id\":" + account + ",\"payment_incurrency\":" + amount +
               ",\"currency_id\":810,\"actual_date\":T,\"burn_time\":0,\"method\":3,\"admin_comment\":\"\","
               "\"comment\":\"Canceled payment from ckassa\",\"payment_ext_number\":\"\",\"payment_to_invoice\":0,"
               "\"turn_on_inet\":0}";
    }
};

TEST_F(OsmpCKassa, Envelope) {
    const std::string check = Act("1", "<account>101</account>");
    const std::string found = "<account>101</account><client_name>Ivanov I.</client_name><balance>10.00</balance>";
    // Has the shape of a sign, 32 hexadecimal digits, but belongs to none of the documents here,
    // so what is refused is the value and not its length or alphabet.
    const std::string upper = "ABCDEF0123456789ABCDEF0123456789";
    // The correct sign in capitals. The reply expected for it is signed over these capitals, which
    // shows that the sign is hashed back as it was received and not in a normalised form.
    const std::string upperOk = [&] {
        std::string s = SignOf(Act("7"));
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    }();
    const std::string disabled = Unsigned("99", "CKassa payments disabled");
    const std::string badSign = Unsigned("13", "Sign is not correct");
    // A row without a log entry still has the common "Got CKassa request" line checked. The prefix
    // flag is for a message whose end is not fixed here.
    struct Case {
        std::string name;
        std::vector<core::PaymentSystem> settings;
        std::string body;  // sent as is
        std::string reply;
        std::optional<osmptest::Line> log = std::nullopt;
        bool logPrefix = false;  // the line begins with the log text
    };
    // The params= prefix is escaped along with the document, while other rows send it plain before
    // the escaped or raw text. Both forms are read, so the prefix is judged after decoding.
    auto enc = [](const std::string& doc) { return http::QueryEscape("params=" + doc); };
    // The check, its params nested that many elements deeper.
    auto nested = [&](size_t depth) {
        // The added elements sit inside params, two levels down, and are covered by the signature.
        // With a depth of 255 the innermost element is at level 257 (request, params, then 255),
        // one past the reader's limit of 256, so the depth alone is what refuses the document.
        std::string open, close;
        for (size_t i = 0; i < depth; ++i) {
            open += "<a>";
            close += "</a>";
        }
        return Doc(check + open + close);
    };
    // 100,000 nested elements: 700 KB as they stand, well above the body limit URL-encoded.
    const std::string deep = nested(100000);
    // Rows with no entry or a disabled one get the "disabled" reply even for an empty body or one
    // above the limit, so settings are judged before the body. The signature comes before the act:
    // act 9 with a wrong sign gets 13, not 29. Signed params must be the single plain params child
    // of the root. The comment-marker row is signed over "-->" plus the params, the text a bare
    // search for the opening tag would cut out, and is still refused. Sent raw, the 700 KB
    // document passes the body limit and fails on depth; escaped, its nested tags alone take 1.7
    // MB.
    const std::vector<Case> cases = {
        {"no entry", {}, enc(Doc(check)), disabled, osmptest::Line{Level::Error, "Settings with group_id: 0 not found"}},
        {"entry of another group", {osmptest::Entry(9, "CKassa", {{"Enabled", "yes"}, {"Password", kSecret}}, 5)},
         enc(Doc(check)), disabled},
        {"disabled entry", {osmptest::Entry(9, "CKassa", {{"Enabled", "no"}, {"Password", kSecret}})}, "", disabled},
        {"peer not allowed", {CKassa({{"Allowed peer addresses", "10.0.0.1"}})}, enc(Doc(check)),
         Unsigned("99", "Access denied")},
        {"no password", {osmptest::AgentEntry("CKassa", {})}, enc(Doc(check)), disabled,
         osmptest::Line{Level::Error, "Password does not set"}},
        {"check", {CKassa()}, enc(Doc(check)), Reply("0", "OK", SignOf(check), found),
         osmptest::Line{Level::Info, "Success CKassa request"}},
        {"wrong sign", {CKassa()}, enc(Doc(check, upper)), badSign, osmptest::Line{Level::Error, "Sign is not correct"}},
        {"sign of another secret", {CKassa()}, enc(Doc(check, text::GetMD5Hash(check + "other"))), badSign},
        {"no sign", {CKassa()}, enc("<request><params>" + check + "</params></request>"), badSign},
        {"bad sign beats bad act", {CKassa()}, enc(Doc(Act("9"), upper)), badSign},
        {"upper-case sign accepted", {CKassa()}, enc(Doc(Act("7"), upperOk)),
         Reply("29", "Param ACT is not valid", upperOk)},
        {"act empty", {CKassa()}, enc(Doc(Act(""))), Reply("29", "Param ACT is not valid", SignOf(Act("")))},
        {"act leading zero", {CKassa()}, enc(Doc(Act("01"))), Reply("29", "Param ACT is not valid", SignOf(Act("01")))},
        {"act leading blank", {CKassa()}, enc(Doc(Act(" 1"))), Reply("29", "Param ACT is not valid", SignOf(Act(" 1")))},
        {"no act", {CKassa()}, enc(Doc("")), Reply("29", "Param ACT is not valid", SignOf(""))},
        {"second params element", {CKassa()},
         enc("<request><params>" + check + "</params><sign>" + SignOf(check) + "</sign><params></params></request>"),
         badSign},
        {"params marker in a comment", {CKassa()},
         enc("<request><!--<params>--><params>" + check + "</params><sign>" + text::GetMD5Hash("-->" + check) +
             "</sign></request>"),
         badSign},
        {"params with an attribute", {CKassa()},
         enc("<request><params a=\"1\">" + check + "</params><sign>" + SignOf(check) + "</sign></request>"), badSign},
        {"params with a blank in its tag", {CKassa()},
         enc("<request><params >" + check + "</params><sign>" + SignOf(check) + "</sign></request>"), badSign},
        {"params not a child of the root", {CKassa()},
         enc("<request><x><params>" + check + "</params></x><sign>" + SignOf(check) + "</sign></request>"), badSign},
        {"plus reads as a blank", {CKassa()},
         "params=%3Cr%3E%3Cparams%3E%3Cact%3E1%3C%2Fact%3E+%3Caccount%3E101%3C%2Faccount%3E%3C%2Fparams%3E%3Csign%3E" +
             SignOf("<act>1</act> <account>101</account>") + "%3C%2Fsign%3E%3C%2Fr%3E",
         Reply("0", "OK", SignOf("<act>1</act> <account>101</account>"), found)},
        {"bad escape", {CKassa()}, "params=%3Cr%zz", kDecl},
        {"short body", {CKassa()}, "abc", kDecl},
        {"seven bytes", {CKassa()}, "params=", kDecl},
        {"empty body", {CKassa()}, "", kDecl},
        {"not XML", {CKassa()}, enc("<request><params>"), kDecl},
        {"charset in other letter case", {CKassa()},
         enc(Doc(check, "", "<?xml version=\"1.0\" encoding=\"Windows-1251\"?>")), kDecl,
         osmptest::Line{Level::Error, "decode: unknown charset: Windows-1251"}},
        {"unknown charset", {CKassa()}, enc(Doc(check, "", "<?xml version=\"1.0\" encoding=\"koi8-r\"?>")), kDecl},
        {"nested just past the reader's depth", {CKassa()}, enc(nested(255)), kDecl,
         osmptest::Line{Level::Error, "decode: XML nested deeper than 256 elements"}},
        {"100,000 nested elements, not escaped", {CKassa()}, "params=" + deep, kDecl,
         osmptest::Line{Level::Error, "decode: XML nested deeper than 256 elements"}},
        {"100,000 nested elements, escaped: above the body limit", {CKassa()}, enc(deep), kDecl,
         osmptest::Line{Level::Error, "Request body above 1048576 bytes refused, "}, true},
        {"above the body limit, no entry", {}, enc(deep), disabled,
         osmptest::Line{Level::Error, "Settings with group_id: 0 not found"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaced for each row, because several rows depend on having no entry or an entry of
        // another group, and a list left over from the row before would hide that.
        core::SetPaymentSystemsForTests(c.settings);
        // A fresh capture per row, so that a line logged by an earlier row cannot satisfy this
        // one.
        osmptest::LogCapture log;
        const auto res = PostRaw(c.body);
        EXPECT_EQ(res.body, c.reply);
        EXPECT_EQ(res.headers.Get("Content-Type"), "application/xml");
        EXPECT_TRUE(log.Has(Level::Info, "Got CKassa request"));
        if (c.log) {
            EXPECT_TRUE(c.logPrefix ? log.HasPrefix(c.log->first, c.log->second) : log.Has(c.log->first, c.log->second))
                << log.All();
        }
        // The agent learns nothing from a bare declaration, so the log has to carry the reason.
        // Any Error line will do, as most of these rows name no exact message.
        if (c.reply == kDecl) {
            bool refused = false;
            for (const auto& [level, text] : log.Peek()) refused |= level == Level::Error;
            EXPECT_TRUE(refused) << log.All();
        }
    }
    // The envelope alone must have no effect on money: after all the rows, accepted and refused,
    // there is no order and no call to the core.
    EXPECT_TRUE(Orders().empty());
    EXPECT_TRUE(CorePayments().empty());
}

TEST_F(OsmpCKassa, DocumentsThatAreNotWellFormedAreNotDecoded) {
    // Each document signed over its own params, so only its form refuses it.
    auto signedDoc = [](std::string doc) {
        // The offsets are the lengths of the opening tags, 8 for params and 6 for sign. Every
        // variant must keep these tags, since the result of find is not checked.
        const size_t p = doc.find("<params>") + 8, q = doc.find("</params>");
        const size_t s = doc.find("<sign>") + 6;
        // Exactly 32 characters are overwritten, the length of an MD5 in hexadecimal, so the rest
        // of the document keeps its damage unchanged. The new sign is computed from the text
        // before the replacement.
        return doc.replace(s, 32, text::GetMD5Hash(doc.substr(p, q - p) + kSecret));
    };
    // A payment is used instead of a check, so a document wrongly let through would leave an order
    // and a credit behind for the assertions below to find.
    const std::string good = Doc(Pay("10000", "M2"));
    for (const auto& [name, doc] : xmltest::NotWellFormed(good, "M2")) {
        SCOPED_TRACE(name);
        osmptest::LogCapture log;
        EXPECT_EQ(Call(signedDoc(doc)), kDecl);
        // The bare declaration is also the reply to other unreadable bodies; the "decode: " prefix
        // ties the refusal to the XML reader.
        EXPECT_TRUE(log.HasPrefix(Level::Error, "decode: ")) << log.All();
    }
    EXPECT_TRUE(Orders().empty());
    EXPECT_TRUE(CorePayments().empty());
    // The document they were made from pays.
    EXPECT_EQ(Call(good), Expect(Pay("10000", "M2"), "0", "Success payment", "<reg_id>1</reg_id>"));
    ASSERT_EQ(Orders().size(), 1u);
    EXPECT_EQ(*Orders()[0].at("transaction_id"), "CKassa:M2");
}

TEST_F(OsmpCKassa, Windows1251DocumentIsSignedOverItsOwnBytes) {
    // The login is stored as UTF-8 and the request carries the same word in Windows-1251, so the
    // account is found only if the document is converted before the lookup. The empty full_name
    // makes the reply leave out client_name altogether.
    tdb.Exec("INSERT INTO users (id, login, basic_account, full_name) VALUES (3, '\xd0\xbf\xd0\xb5\xd1\x82\xd1\x80', "
             "201, '')");
    core::SetPaymentSystemsForTests({CKassa({{"Authorization type", "Login"}})});
    // Four bytes here against eight in UTF-8. The sign is computed over these four, so hashing the
    // converted text would give another value and a "Sign is not correct" reply.
    const std::string params = Act("1", "<account>\xef\xe5\xf2\xf0</account>");  // "петр" in Windows-1251
    EXPECT_EQ(Call(Doc(params, "", "<?xml version=\"1.0\" encoding=\"windows-1251\"?>")),
              Reply("0", "OK", SignOf(params), "<account>201</account><balance>0.00</balance>"));
}

TEST_F(OsmpCKassa, Check) {
    tdb.Exec("INSERT INTO users (id, login, basic_account, full_name) VALUES (3, 'nameless', 201, '')");
    struct Case {
        std::string authType, account, code, text, more;
        std::optional<osmptest::Line> log = std::nullopt;
    };
    const std::string ivanov = "<account>101</account><client_name>Ivanov I.</client_name><balance>10.00</balance>";
    // Code 12 is an account that cannot be read as a number, and 20 one that is well formed but
    // matches nothing. An unsupported authorization type is a fault in the settings, not in the
    // request, so it gets 99 and leaves the detail to the log. The first row has no type at all:
    // it falls back to the account ID with a warning.
    const std::vector<Case> cases = {
        {"", "101", "0", "OK", ivanov,
         osmptest::Line{Level::Warn, "Authorization type not setted, will auth via Account ID"}},
        {"Account ID", "102", "0", "OK",
         "<account>102</account><client_name>Ivanov I.</client_name><balance>0.00</balance>"},
        {"Login", "ivanov", "0", "OK", ivanov},
        {"Login", "nameless", "0", "OK", "<account>201</account><balance>0.00</balance>"},
        {"External ID", "EXT-102", "0", "OK",
         "<account>102</account><client_name>Ivanov I.</client_name><balance>0.00</balance>"},
        {"Account ID", "10x", "12", "Account ID have invalid format", "",
         osmptest::Line{Level::Error, "Account ID have invalid format"}},
        {"Account ID", "999", "20", "Account not found", "",
         osmptest::Line{Level::Error, "Account with ID: 999, not found"}},
        {"Account ID", "301", "20", "Account not found", ""},
        {"Login", "zero", "20", "Account not found", ""},
        {"Phone", "101", "99", "Internal error", "", osmptest::Line{Level::Error, "Auth type not supported"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.authType + " " + c.account);
        // An empty type leaves the item out of the entry altogether, which is not the same as an
        // item with an empty value.
        core::SetPaymentSystemsForTests(
            {c.authType.empty() ? CKassa() : CKassa({{"Authorization type", c.authType}})});
        osmptest::LogCapture log;
        const std::string params = Act("1", "<account>" + c.account + "</account>");
        EXPECT_EQ(Send(params), Expect(params, c.code, c.text, c.more));
        if (c.log) { EXPECT_TRUE(log.Has(c.log->first, c.log->second)) << log.All(); }
    }
    // Checking an account must leave no trace in the orders, whatever the outcome.
    EXPECT_TRUE(Orders().empty());
}

TEST_F(OsmpCKassa, PayRepeatAndConflict) {
    // With a fee of 2.5 percent, 10000 hundredths are 100.00, of which 97.50 is credited. Order,
    // log line and core body all carry this net amount.
    core::SetPaymentSystemsForTests({CKassa({{"Payment fees(Percent)", "2.5"}})});
    osmptest::LogCapture log;
    EXPECT_EQ(Send(Pay("10000", "77")), Expect(Pay("10000", "77"), "0", "Success payment", "<reg_id>1</reg_id>"));
    EXPECT_TRUE(log.Has(Level::Info, "Making payment with transactionID: CKassa:77, to account: 101, amount: 97.50"));
    // A repeat is recognised by its pay_id with the same amount and account. It gets code 1
    // instead of 0, with the first order's reg_id, so an agent that lost the first reply can still
    // finish the payment.
    EXPECT_EQ(Send(Pay("10000", "77")), Expect(Pay("10000", "77"), "1", "Success payment", "<reg_id>1</reg_id>"));
    EXPECT_TRUE(log.Has(Level::Info, "Payment with transaction_id: CKassa:77, already exists"));
    const std::string conflict = "Payment already exists with different pay_amount or account";
    // The same pay_id with one hundredth more, and below with another account, is a conflict and
    // not a repeat. The reply has no reg_id, and the order already stored stays as it was.
    EXPECT_EQ(Send(Pay("10001", "77")), Expect(Pay("10001", "77"), "30", conflict));
    EXPECT_EQ(Send(Pay("10000", "77", "102")), Expect(Pay("10000", "77", "102"), "30", conflict));
    EXPECT_TRUE(log.Has(Level::Error,
                        "Payment with transaction_id: CKassa:77, already exists with different amount or account_id"));

    const auto orders = Orders();
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(*orders[0].at("payment_system_name"), "CKassa");
    EXPECT_EQ(*orders[0].at("transaction_id"), "CKassa:77");
    EXPECT_EQ(*orders[0].at("personal_account_id"), "101");
    EXPECT_EQ(*orders[0].at("amount"), "97.5");
    EXPECT_EQ(*orders[0].at("iso_currency_code"), "810");
    EXPECT_EQ(*orders[0].at("state"), "1");
    // Four requests were sent, but the core must have seen a single credit, the one of the first.
    const auto sent = CorePayments();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(WithoutDate(sent[0].body), Credit("101", "97.5"));
}

TEST_F(OsmpCKassa, PayRefusals) {
    struct Case {
        std::string name;
        Items extra;
        std::string params, code, text;
        std::optional<osmptest::Line> log = std::nullopt;
    };
    const std::string internal = "Internal error";
    // The reply carries the apostrophes as numeric references, and its signature covers that
    // escaped form. The log line has them plain.
    const std::string badAmount = "Param &#39;pay_amount&#39; is inccorect";  // as escaped
    // "+0" is a valid integer, so it is refused for being zero and not for its syntax. "amount
    // beats settings" has both a bad amount and a bad currency: the reply is 29, so the amount is
    // judged first. In the last row a fee of 100 percent turns 1.00 into nothing left to credit.
    // Faults in the settings are answered with 99 and named only in the log.
    const std::vector<Case> cases = {
        {"decimal point", {}, Pay("100.5", "1"), "29", badAmount,
         osmptest::Line{Level::Error,
                        "Param 'pay_amount' is inccorect, parse error: strconv.ParseInt: parsing \"100.5\": invalid "
                        "syntax"}},
        {"empty amount", {}, Pay("", "1"), "29", badAmount},
        {"blank in amount", {}, Pay(" 100", "1"), "29", badAmount},
        {"negative amount", {}, Pay("-100", "1"), "29", badAmount},
        {"zero amount", {}, Pay("+0", "1"), "29", badAmount},
        {"amount beats settings", {{"Internal currency ID", "x"}}, Pay("1.0", "1"), "29", badAmount},
        {"currency", {{"Internal currency ID", "x"}}, Pay("100", "1"), "99", internal,
         osmptest::Line{Level::Error, "Param 'Internal currency ID' is inccorect"}},
        {"method", {{"Payment method ID", ""}}, Pay("100", "1"), "99", internal,
         osmptest::Line{Level::Error, "Param 'Payment method ID' is inccorect"}},
        {"turn-on", {{"Turn on inet after payment(1,0)", "1.0"}}, Pay("100", "1"), "99", internal,
         osmptest::Line{Level::Error, "Param 'Turn on inet after payment(1,0)' is inccorect"}},
        {"account not a number", {}, Pay("100", "1", "abc"), "12", "Account ID have invalid format"},
        {"account not found", {}, Pay("100", "1", "999"), "20", "Account not found",
         osmptest::Line{Level::Error, "Account with ID: 999, not found"}},
        {"auth type", {{"Authorization type", "Phone"}}, Pay("100", "1"), "99", internal},
        {"fee leaves nothing", {{"Payment fees(Percent)", "100"}}, Pay("100", "1"), "99", internal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An entry's item is read from its first occurrence: the overrides go first.
        Items items = c.extra;
        items.push_back({"Password", kSecret});
        // These items would otherwise come from osmptest::AgentEntry. Listing them here, after the
        // overrides, lets a row replace exactly one while the others stay valid, so the row fails
        // for the reason it names.
        Items base = {{"Enabled", "yes"},
                      {"Internal currency ID", "810"},
                      {"Payment method ID", "4"},
                      {"Turn on inet after payment(1,0)", "1"}};
        items.insert(items.end(), base.begin(), base.end());
        core::SetPaymentSystemsForTests({osmptest::Entry(9, "CKassa", items)});
        osmptest::LogCapture log;
        EXPECT_EQ(Send(c.params), Expect(c.params, c.code, c.text));
        if (c.log) { EXPECT_TRUE(log.Has(c.log->first, c.log->second)) << log.All(); }
    }
    // No refusal may leave an order behind: the pay_id "1" shared by the rows would otherwise turn
    // a later row into a repeat or a conflict.
    EXPECT_TRUE(Orders().empty());
    EXPECT_TRUE(CorePayments().empty());
}

TEST_F(OsmpCKassa, PayWithoutFeeOrPayID) {
    osmptest::LogCapture log;
    // An empty pay_id is an identifier like any other and is stored as "CKassa:". The second
    // payment without one is therefore taken as a repeat of the first when amount and account
    // agree.
    EXPECT_EQ(Send(Pay("150", "")), Expect(Pay("150", ""), "0", "Success payment", "<reg_id>1</reg_id>"));
    EXPECT_EQ(Send(Pay("150", "")), Expect(Pay("150", ""), "1", "Success payment", "<reg_id>1</reg_id>"));
    // Counted twice because the fee is worked out for the repeat as well: the net amount is needed
    // to compare it with the stored order.
    EXPECT_EQ(log.Count(Level::Info, "Payment fee not setted"), 2u);
    const auto orders = Orders();
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(*orders[0].at("transaction_id"), "CKassa:");
    EXPECT_EQ(*orders[0].at("amount"), "1.5");
    ASSERT_EQ(CorePayments().size(), 1u);
}

TEST_F(OsmpCKassa, CoreRefusalLeavesOrderWaitingAndIsNotResent) {
    core.Script("POST", kPayments, {500, "{\"error\":\"down\"}", {}});
    osmptest::LogCapture log;
    // The agent gets code 0 although the core refused, because the order is already recorded. From
    // then on the outstanding credit is the order's matter, shown by its state 2, and not the
    // agent's.
    EXPECT_EQ(Send(Pay("500", "9")), Expect(Pay("500", "9"), "0", "Success payment", "<reg_id>1</reg_id>"));
    EXPECT_TRUE(log.Has(Level::Error, "Payment created but not sent to core, try after delay, order id: 1"));
    // The core now accepts, so a resend would succeed and show up as a second call. Without this
    // line the unchanged state below could also mean that a resend had failed again.
    core.Script("POST", kPayments, {200, "{}", {}});
    EXPECT_EQ(Send(Pay("500", "9")), Expect(Pay("500", "9"), "1", "Success payment", "<reg_id>1</reg_id>"));
    EXPECT_EQ(State(1), "2");
    EXPECT_EQ(CorePayments().size(), 1u);

    // A credit without a reply from the core is not sent again either.
    core.Script("POST", kPayments, {200, "", {}, 0ms, true});
    EXPECT_EQ(Send(Pay("700", "10")), Expect(Pay("700", "10"), "0", "Success payment", "<reg_id>2</reg_id>"));
    core.Script("POST", kPayments, {200, "{}", {}});
    EXPECT_EQ(Send(Pay("700", "10")), Expect(Pay("700", "10"), "1", "Success payment", "<reg_id>2</reg_id>"));
    EXPECT_EQ(State(2), "2");
    EXPECT_EQ(CorePayments().size(), 2u);

    // Revoked: the refused credit is cancelled without the core; the unanswered
    // one may carry money and is left to be settled by hand.
    const std::string revokeRefused = Act("8", "<pay_id>9</pay_id>"), revokeUnknown = Act("8", "<pay_id>10</pay_id>");
    EXPECT_EQ(Send(revokeRefused), Expect(revokeRefused, "0", "OK"));
    EXPECT_EQ(State(1), "3");
    EXPECT_EQ(Send(revokeUnknown), Expect(revokeUnknown, "99", "Internal error"));
    EXPECT_EQ(State(2), "2");
    EXPECT_TRUE(log.Has(Level::Error, "Cancel payment refused, its credit was sent to core without a reply and must "
                                      "be settled by hand, order id: 2, pay_id: 10"));
    // Still the two credits from above: neither revocation sent a reversal.
    EXPECT_EQ(CorePayments().size(), 2u);
}

TEST_F(OsmpCKassa, ConcurrentIdenticalPaysCreditOnce) {
    // The delay of 100 ms keeps the first credit under way while the other requests arrive, so
    // they meet an order whose outcome is still open.
    core.Script("POST", kPayments, {200, "{}", {}, 100ms});
    const std::string params = Pay("2000", "C1");
    std::vector<std::future<std::string>> calls;
    // The lambda refers to params and the fixture by reference. This holds because calls is
    // declared after params: its futures are destroyed first, and those from std::async wait for
    // their threads.
    for (int i = 0; i < 8; ++i) calls.push_back(std::async(std::launch::async, [&] { return Send(params); }));
    std::set<std::string> replies;
    for (auto& f : calls) replies.insert(f.get());
    // A set folds the eight replies into the distinct ones, so it shows that both codes occurred
    // and nothing else did, but not how many callers got code 0. The counts below prove that there
    // was one order and one credit.
    EXPECT_EQ(replies, (std::set<std::string>{Expect(params, "0", "Success payment", "<reg_id>1</reg_id>"),
                                              Expect(params, "1", "Success payment", "<reg_id>1</reg_id>")}));
    EXPECT_EQ(Orders().size(), 1u);
    EXPECT_EQ(CorePayments().size(), 1u);
}

TEST_F(OsmpCKassa, CheckPaymentAndRevoke) {
    // The orders are written directly, since some of these states cannot be reached through the
    // protocol alone. Order 6 has a matching transaction_id but belongs to another payment system,
    // so it must be invisible to this agent.
    tdb.Exec(
        "INSERT INTO payment_orders (id, payment_system_name, transaction_id, personal_account_id, amount, "
        "iso_currency_code, state) VALUES "
        "(1, 'CKassa', 'CKassa:S1', 101, 97.5, 810, 1),"
        "(2, 'CKassa', 'CKassa:W1', 101, 10, 810, 2),"
        "(3, 'CKassa', 'CKassa:C1', 101, 10, 810, 3),"
        "(4, 'CKassa', 'CKassa:E1', 101, 10, 810, 0),"
        "(5, 'CKassa', 'CKassa:N1', 101, 10, 810, NULL),"
        "(6, 'Other', 'CKassa:O1', 101, 10, 810, 1),"
        "(7, 'CKassa', 'CKassa:W2', 101, 10, 810, 2)");
    // W1's credit the core refused; W2's outcome is not recorded (under way,
    // or held back): neither registered as paid nor cancelled yet.
    tdb.Exec("INSERT INTO payment_orders_refused (order_id, refusal) VALUES (2, 'refused')");
    auto ask = [](const std::string& id) { return Act("4", "<pay_id>" + id + "</pay_id>"); };
    auto revoke = [](const std::string& id) { return Act("8", "<pay_id>" + id + "</pay_id>"); };
    // The payment check asks whether the payment is registered, not whether it was credited:
    // waiting, cancelled, 0 and NULL states are all answered with success. W1 counts as registered
    // although the core refused its credit.
    for (const std::string id : {"S1", "W1", "C1", "E1", "N1"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(Send(ask(id)), Expect(ask(id), "0", "Success payment"));
    }
    // An unknown id, another system's order and an empty id are all "not found", a definite answer
    // on which an agent may act.
    for (const std::string id : {"X1", "O1", ""}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(Send(ask(id)), Expect(ask(id), "12", "Payment not found"));
    }
    // Not "not found" and not success: while the outcome is open, either answer could be wrong, so
    // the agent gets 99 and has to ask again.
    EXPECT_EQ(Send(ask("W2")), Expect(ask("W2"), "99", "Internal error"));

    struct Case {
        std::string id, code, text;
        int order;
        std::string stateAfter;
        std::optional<osmptest::Line> log = std::nullopt;
    };
    // Row order matters: the second S1 row relies on the first having moved order 1 to state 3.
    // Revoking a cancelled order is answered with code 0, so a repeated revocation does no harm.
    // W1 is cancelled locally, as no money reached the account, while W2 is left alone. For rows
    // answered with 99 or 12, the state after must equal the seeded one.
    const std::vector<Case> cases = {
        {"S1", "0", "OK", 1, "3", osmptest::Line{Level::Info, "Canceled payment from ckassa with pay_id: S1"}},
        {"S1", "0", "Payment has already been reversed", 1, "3",
         osmptest::Line{Level::Error, "Transaction already canceled: S1"}},
        {"W1", "0", "OK", 2, "3",
         osmptest::Line{Level::Error, "Transaction exists but not sended to core, just set canceled state without "
                                      "make request to core : W1"}},
        {"W2", "99", "Internal error", 7, "2",
         osmptest::Line{Level::Error, "Cancel payment refused, its credit's outcome is not recorded, order id: 7, "
                                      "pay_id: W2"}},
        {"C1", "0", "Payment has already been reversed", 3, "3"},
        {"E1", "99", "Internal error", 4, "0",
         osmptest::Line{Level::Error, "Error while processing cancel payment from ckassa"}},
        {"N1", "99", "Internal error", 5, "NULL"},
        {"O1", "12", "Payment not found", 6, "1", osmptest::Line{Level::Error, "Transaction not exists: O1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        osmptest::LogCapture log;
        EXPECT_EQ(Send(revoke(c.id)), Expect(revoke(c.id), c.code, c.text));
        EXPECT_EQ(State(c.order), c.stateAfter);
        if (c.log) { EXPECT_TRUE(log.Has(c.log->first, c.log->second)) << log.All(); }
    }
    // Of all the revocations just S1 had a credit to take back, so there is one call to the core.
    // It reverses the net 97.5 that was credited, not the gross amount the agent sent.
    const auto sent = CorePayments();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(WithoutDate(sent[0].body), Reversal("101", "-97.5"));

    // A revoked payment is still registered: asked, it is found; paid again, it is a repeat.
    EXPECT_EQ(Send(ask("S1")), Expect(ask("S1"), "0", "Success payment"));
    // The fee is needed to match the stored order: 10000 less 2.5 percent is 97.5. Without it the
    // amount would be 100, and the reply would be the conflict code 30.
    core::SetPaymentSystemsForTests({CKassa({{"Payment fees(Percent)", "2.5"}})});
    EXPECT_EQ(Send(Pay("10000", "S1")), Expect(Pay("10000", "S1"), "1", "Success payment", "<reg_id>1</reg_id>"));
    // The repeat gets code 1 but no new credit, so a revoked payment cannot be revived under its
    // old pay_id.
    EXPECT_EQ(CorePayments().size(), 1u);
}

TEST_F(OsmpCKassa, RefusedReversalMayBeRepeatedUnansweredOneNever) {
    tdb.Exec(
        "INSERT INTO payment_orders (id, payment_system_name, transaction_id, personal_account_id, amount, "
        "iso_currency_code, state) VALUES (1, 'CKassa', 'CKassa:S1', 101, 50, 810, 1),"
        "(2, 'CKassa', 'CKassa:S2', 102, 20, 810, 1)");
    auto revoke = [](const std::string& id) { return Act("8", "<pay_id>" + id + "</pay_id>"); };
    osmptest::LogCapture log;
    // A 422 is a definite answer: the reversal did not happen. The order therefore stays in state
    // 1 and a later revocation may try again.
    core.Script("POST", kPayments, {422, "{\"error\":\"no\"}", {}});
    EXPECT_EQ(Send(revoke("S1")), Expect(revoke("S1"), "99", "Internal error"));
    EXPECT_TRUE(log.Has(Level::Error, "Error while sending to core cancel payment request"));
    EXPECT_EQ(State(1), "1");
    core.Script("POST", kPayments, {200, "{}", {}});
    EXPECT_EQ(Send(revoke("S1")), Expect(revoke("S1"), "0", "OK"));
    EXPECT_EQ(State(1), "3");
    // Both attempts reached the core, the refused one and the accepted one.
    EXPECT_EQ(CorePayments().size(), 2u);

    // Starts the count afresh for S2. The log capture is not renewed and still holds the lines of
    // S1.
    core.ClearRequests();
    core.Script("POST", kPayments, {200, "", {}, 0ms, true});
    EXPECT_EQ(Send(revoke("S2")), Expect(revoke("S2"), "99", "Internal error"));
    // The core would accept now, so the second 99 comes from the agent's own rule: after a
    // reversal without a reply, another one could take the money back twice.
    core.Script("POST", kPayments, {200, "{}", {}});
    EXPECT_EQ(Send(revoke("S2")), Expect(revoke("S2"), "99", "Internal error"));
    // One call in all, that of the first attempt. The order remains in state 1, since it is not
    // known whether the reversal took effect.
    EXPECT_EQ(CorePayments().size(), 1u);
    EXPECT_EQ(State(2), "1");
    EXPECT_TRUE(log.Has(Level::Error, "Cancel payment refused, its reversal was sent to core without a reply and must "
                                      "be settled by hand, order id: 2, pay_id: S2"));
}

TEST_F(OsmpCKassa, RepliesEscapeTheirTexts) {
    // In SQL a doubled quote inside a literal is one quote, so the stored name is A&B, a quoted x
    // in angle brackets, a tab, and y in apostrophes: all the characters whose escaping is checked
    // below.
    tdb.Exec("UPDATE users SET full_name = 'A&B <\"x\">\t''y''' WHERE id = 1");
    const std::string params = Act("1", "<account>101</account>");
    // Quotes and the tab are expected as numeric references. The reply's signature is computed
    // over the escaped text, so another valid spelling, such as a named entity for the quote,
    // would change both the body and the sign.
    EXPECT_EQ(Send(params),
              Expect(params, "0", "OK",
                     "<account>101</account><client_name>A&amp;B &lt;&#34;x&#34;&gt;&#x9;&#39;y&#39;</client_name>"
                     "<balance>10.00</balance>"));
}

TEST_F(OsmpCKassa, DatabaseFailureNeitherCreditsNorDeniesAPayment) {
    // With the table renamed, each statement on the orders fails while the account lookup still
    // works, so the failure strikes just where payments are read or written.
    tdb.Exec("RENAME TABLE payment_orders TO payment_orders_away");
    const std::string ask = Act("4", "<pay_id>D1</pay_id>"), revoke = Act("8", "<pay_id>D1</pay_id>");
    // All three acts have to answer 99. A "Payment not found" here would be a false denial, and
    // the agent could treat a registered payment as missing.
    EXPECT_EQ(Send(Pay("1000", "D1")), Expect(Pay("1000", "D1"), "99", "Internal error"));
    EXPECT_EQ(Send(ask), Expect(ask, "99", "Internal error"));
    EXPECT_EQ(Send(revoke), Expect(revoke, "99", "Internal error"));
    EXPECT_TRUE(CorePayments().empty());

    // Once the database is back the same payment goes through.
    tdb.Exec("RENAME TABLE payment_orders_away TO payment_orders");
    // Code 0 and not 1 shows that the failed attempt left no order behind, so the agent may simply
    // repeat the payment with the same pay_id.
    EXPECT_EQ(Send(Pay("1000", "D1")), Expect(Pay("1000", "D1"), "0", "Success payment", "<reg_id>1</reg_id>"));
    EXPECT_EQ(CorePayments().size(), 1u);
}

TEST_F(OsmpCKassa, AgentServerServesTheEntry) {
    testenv::SetSetting("api_port", "18080");
    const unsigned short plainPort = testenv::FreePort(), customPort = testenv::FreePort();
    // Takes the entry by value, so the caller's copy stays unchanged. The stored row has the value
    // before the name, the reverse of the pairs in Items. Ids start at ID * 100 + 51: entry 10
    // gets 1051 for OSMPFLAG, 1052 for Port and 1053 for Custom URL.
    auto onPort = [](core::PaymentSystem ps, unsigned short port, Items extra = {}) {
        extra.insert(extra.begin(), {{"OSMPFLAG", "1"}, {"Port", std::to_string(port)}});
        int64_t id = ps.ID * 100 + 50;
        for (const auto& [n, v] : extra) ps.Data.push_back({++id, ps.ID, v, n, ""});
        return ps;
    };
    auto other = CKassa();
    other.ID = 10;
    other.GroupID = 5;  // a port of any group's entry is opened; requests are served by the group-0 entry
    const core::PaymentSystems list = {onPort(CKassa(), plainPort),
                                       onPort(other, customPort, {{"Custom URL", "/ckassa/in"}})};
    // An empty list takes the ports away again. A destructor does it because a failing ASSERT
    // returns from the test at once, and the listeners would otherwise stay open for later tests.
    // It is declared before the servers are started, so each exit from there on is covered.
    struct CloseServers {
        ~CloseServers() { osmp_server::SetNewOSMPSettings(testenv::TestLedger(), {}); }
    } closeServers;
    // Two steps with the same list: this one feeds the lookup of the entry while a request is
    // handled, the next one opens the ports.
    core::SetPaymentSystemsForTests(list);
    osmp_server::SetNewOSMPSettings(testenv::TestLedger(), list);
    // Requests may go out only once the ports accept connections; if one does not open within five
    // seconds, the rest of the test is pointless.
    ASSERT_TRUE(testenv::WaitForPort(plainPort, 5s));
    ASSERT_TRUE(testenv::WaitForPort(customPort, 5s));

    // Unlike PostRaw it does not check the status, because some calls below use a path or method
    // that is not served. Those must still complete as HTTP exchanges, with an empty body.
    auto post = [](unsigned short port, const std::string& path, const std::string& document,
                   const std::string& method = "POST") {
        http::ClientRequest req;
        req.method = method;
        req.url = "http://127.0.0.1:" + std::to_string(port) + path;
        req.body = http::QueryEscape("params=" + document);
        req.has_body = method == "POST";
        auto res = http::Do(req);
        EXPECT_TRUE(res.ok) << res.error;
        return res.response.body;
    };
    const std::string check = Act("1", "<account>102</account>");
    const std::string found = "<account>102</account><client_name>Ivanov I.</client_name><balance>0.00</balance>";
    EXPECT_EQ(post(plainPort, kPath, Doc(check)), Expect(check, "0", "OK", found));
    EXPECT_EQ(post(customPort, "/ckassa/in", Doc(check)), Expect(check, "0", "OK", found));
    // A Custom URL replaces the default path on its port and is not added to it.
    EXPECT_EQ(post(customPort, kPath, Doc(check)), "");
    EXPECT_EQ(post(plainPort, kPath, Doc(check), "GET"), "");
    // The entry that opened this port is in group 5, yet the payment is accepted and numbered like
    // any other.
    EXPECT_EQ(post(customPort, "/ckassa/in", Doc(Pay("300", "P1"))),
              Expect(Pay("300", "P1"), "0", "Success payment", "<reg_id>1</reg_id>"));
    ASSERT_EQ(Orders().size(), 1u);
    EXPECT_EQ(*Orders()[0]["transaction_id"], "CKassa:P1");
}

}  // namespace
