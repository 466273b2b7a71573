// PSBank acquiring: the create step through the real route table against a
// fake bank, the status check with its crediting through the checker, and
// the return endpoint.

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "fakes/process.hpp"
#include "fakes/settings.hpp"
#include "payments/paymentsystems/psbank.hpp"
#include "payments_support.hpp"

namespace {

using logging::Level;
using paytest::Answer;
using paytest::Entry;
using paytest::LogCapture;
using paytest::With;

// Path of the create step's request for a payment reference. Tests script its reply on both fake
// banks, while checks on kCheckPath are answered by the handler set in SetUp.
constexpr const char* kRefPath = "/cgi-bin/payment_ref/generate_payment_ref";
constexpr const char* kCheckPath = "/cgi-bin/check_operation/ecomm_check";
// Serves both as the "Secret key" of the settings entry and as the default key of SignOf, so
// expected signatures follow the entry. It has an even number of hexadecimal digits; keys of odd
// length or with other characters are refused, as the failure tables show.
constexpr const char* kKey = "00112233445566778899AABBCCDDEEFF";

paytest::Items PSBankItems() {
    return {
        {"Enabled", "yes"},
        {"Test mode(yes,no)", ""},
        {"Internal currency ID", "643"},
        {"Order number prefix", "12"},
        {"Currency code", "643"},
        {"Payment description", "Internet & TV"},
        {"Terminal key", "79036777"},
        {"Merchant name", "Orvex ISP"},
        {"Merchant code", "000599979036777"},
        {"Secret key", kKey},
        {"Payment fees(Percent)", "2.5"},
        {"Payment method ID", "7"},
        {"Turn on inet after payment(1,0)", "1"},
    };
}

// Pads to at least six digits and cuts nothing: 42 becomes "000042", while 1234567 stays as it is.
// With the prefix "12", order 42 is therefore known to the bank as "12000042". The 32-byte buffer
// holds any 64-bit value with its sign and terminator.
std::string Padded(int64_t id) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%06lld", static_cast<long long>(id));
    return buf;
}

// The Alfabank fixture's orders, credits and fake banks, with the "PSBank"
// entry (id 41) in place of Alfabank's. Each bank answers a check by the
// ORDER it names (BankSays); an order it does not know gets result "3".
class PSBank : public paytest::AlfabankPortal {
protected:
    // The base SetUp has to run first, because the bank addresses stored here are taken from its
    // fake servers and its settings entry is then replaced by PSBank's.
    void SetUp() override {
        AlfabankPortal::SetUp();
        testenv::SetSetting("psbank_test_api_url", bank->BaseUrl());
        testenv::SetSetting("psbank_api_url", prodBank->BaseUrl());
        core::SetPaymentSystemsForTests({Entry(41, 0, "PSBank", PSBankItems())});
        // Looks the reply up by the full order number with prefix and padding, so BankSays must be
        // given "12" + Padded(id), not the bare id. The map is shared between the test and the
        // server's handler, hence the lock. The lambda holds this, so it is only usable while the
        // fixture lives.
        auto byOrder = [this](const fakes::FakeServer::Recorded& rec) {
            std::lock_guard<std::mutex> lock(mu);
            auto it = statuses.find(http::FirstValue(http::ParseQuery(rec.body), "ORDER"));
            return it == statuses.end() ? Answer(200, R"({"result":"3"})") : it->second;
        };
        // Both banks answer alike, so a test tells test mode from production by which server
        // recorded the request, not by the reply.
        bank->SetHandler(byOrder);
        prodBank->SetHandler(byOrder);
        // The signed-in customer behind the create requests. The address set here is the one
        // expected in the create form as EMAIL=ann%40example.com.
        db::User ann;
        ann.ID = 1;
        ann.Login = "ann";
        ann.Email = "ann@example.com";
        ann.Groups = {3};
        cookie = testenv::SessionCookie(ann);
    }

    // Removes the settings this fixture added, so that a later test does not find the addresses of
    // servers that belonged to this one.
    void TearDown() override {
        testenv::UnsetSetting("psbank_test_api_url");
        testenv::UnsetSetting("psbank_api_url");
        AlfabankPortal::TearDown();
    }

    // The default reference holds "&", "<" and ">" on purpose: the create test uses them to check
    // how the address is escaped in the JSON answer. The argument changes the test bank's reply
    // only; the production bank gets a fixed, different address.
    void ScriptReference(const std::string& reply = R"({"REF":"https://3ds.psbank.example/pay?ref=a1&x=<1>"})") {
        bank->Script("POST", kRefPath, Answer(200, reply));
        prodBank->Script("POST", kRefPath, Answer(200, R"({"REF":"https://prod.example/p"})"));
    }

    // The amount is pasted into the JSON without quotes, so it must be the text of a JSON number,
    // such as "100" or "100.5".
    http::ClientResult PayPS(const std::string& amount = "100.5") {
        return Pay(R"({"amount":)" + amount + R"(,"account":101,"payment_system":"PSBank","is_recurrent":false})");
    }

    // With the transaction id the create step gives it: "PSBank:" and its own id.
    int64_t InsertPS(int64_t account = 101, int64_t type = 41) {
        // The row's id is not known until it is inserted, so a placeholder transaction id goes in
        // first and the UPDATE rewrites it from the id column: row 42 ends up with "PSBank:42".
        const int64_t id = Insert({.name = "PSBank", .txid = "PSBank:x", .type = type, .account = account});
        tdb.Exec("UPDATE payment_orders SET transaction_id = CONCAT('PSBank:', id) WHERE id = " + std::to_string(id));
        return id;
    }

    // The form of a recorded request, and whether its P_SIGN signs it.
    static std::map<std::string, std::string> FormOf(const fakes::FakeServer::Recorded& rec) {
        // Values come out decoded, so tests compare plain addresses and text here and the encoded
        // form in rec.body. The map sorts by name, which lets StatusTable compare the list of keys
        // directly, and emplace keeps the first value if a name is repeated.
        std::map<std::string, std::string> form;
        for (const auto& [k, v] : http::ParseQuery(rec.body)) form.emplace(k, v);
        return form;
    }
    // Recomputes the signature with the same PSBankSign the create step and the check are compared
    // against, so a match pins the field list, the field values and the key. EXPECT_TRUE is used
    // because ASSERT_TRUE cannot appear in a function that returns a value.
    static std::string SignOf(const std::map<std::string, std::string>& form, const std::vector<std::string>& names,
                              const std::string& key = kKey) {
        std::string sign;
        EXPECT_TRUE(paymentsystems::PSBankSign(form, names, key, sign, nullptr));
        return sign;
    }
};

// Follows one amount through its three forms: 100.5 in the request and the answer, "100.5" in the
// order row, and "100.50" with two decimals in the form sent to the bank.
TEST_F(PSBank, CreateWritesTheOrderAsksForTheReferenceAndAnswersThePage) {
    ScriptReference();
    LogCapture log;
    auto res = PayPS();
    ASSERT_TRUE(res.ok) << res.error;
    auto orders = Orders();
    ASSERT_EQ(orders.size(), 1u);
    auto& o = orders[0];
    // The database assigns the id, so the expected answer, transaction id, return address and
    // order number are all built from the row that was written.
    const std::string id = o["id"].value();
    EXPECT_EQ(res.response.status, 200);
    EXPECT_EQ(res.response.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(res.response.body, R"({"amount":100.5,"orderId":")" + id +
                                     R"(","formUrl":"https://3ds.psbank.example/pay?ref=a1\u0026x=\u003c1\u003e","formData":""})"
                                     "\n");
    EXPECT_EQ(o["payment_system_type"], "41");
    EXPECT_EQ(o["payment_system_name"], "PSBank");
    EXPECT_EQ(o["personal_account_id"], "101");
    EXPECT_EQ(o["amount"], "100.5");
    EXPECT_EQ(o["iso_currency_code"], "643");
    // State "2" is an order still waiting. The checker tests below move it to "1" when it is paid
    // and credited, or to "0" when the check cannot be made.
    EXPECT_EQ(o["state"], "2");
    EXPECT_EQ(o["transaction_id"], "PSBank:" + id);

    auto reqs = bank->Requests(kRefPath);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].headers.Get("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
    EXPECT_EQ(reqs[0].headers.Get("Accept"), "*/*");
    auto form = FormOf(reqs[0]);
    const std::string back =
        "https%3A%2F%2Fportal.example%2Fcustomer_api%2Fcallbacks%2Fpsbank%3FOrderId%3D" + id;
    // Compares the whole body, which fixes the alphabetical field order, "+" for spaces and the
    // same address in BACKREF and NOTIFY_URL. Only P_SIGN is recomputed, from the recorded fields.
    EXPECT_EQ(reqs[0].body, "AMOUNT=100.50&BACKREF=" + back +
                                "&CURRENCY=643&DESC=Internet+%26+TV&EMAIL=ann%40example.com&NOTIFY_URL=" + back +
                                "&ORDER=12" + Padded(std::stoll(id)) + "&P_SIGN=" +
                                SignOf(form, paymentsystems::kPSBankPaymentRefSigned) +
                                "&TERMINAL=79036777&TRTYPE=1");
    EXPECT_TRUE(prodBank->Requests().empty());
    EXPECT_TRUE(log.Has(Level::Info, "Making PSBank request: " + bank->BaseUrl() + kRefPath + "; data: " +
                                         reqs[0].body))
        << log.All();
    // The log line above carries the entire form with its P_SIGN; the key that made the signature
    // must not appear at any level.
    EXPECT_EQ(log.All().find(kKey), std::string::npos);
}

// Each case changes one setting. Test mode is compared exactly: "No" and "no " with a trailing
// space both stay on the test bank.
TEST_F(PSBank, CreateFollowsTheEntry) {
    struct Case {
        std::string what;
        paytest::Items items;
        std::string portalURL;
        bool production;
        std::string orderPrefix;
    };
    std::vector<Case> cases{
        {"test mode no: production", With(PSBankItems(), "Test mode(yes,no)", "no"), "https://portal.example/", true,
         "12"},
        {"test mode No: test", With(PSBankItems(), "Test mode(yes,no)", "No"), "https://portal.example/", false, "12"},
        {"test mode 'no ': test", With(PSBankItems(), "Test mode(yes,no)", "no "), "https://portal.example/", false,
         "12"},
        {"portal address without slash", PSBankItems(), "https://portal.example", false, "12"},
        {"prefix with leading zeros sent as written", With(PSBankItems(), "Order number prefix", "007"),
         "https://portal.example/", false, "007"},
    };
    // Scripted once before the loop; the replies serve every case, four on the test bank and one
    // on production.
    ScriptReference();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        core::SetPaymentSystemsForTests({Entry(41, 0, "PSBank", c.items)});
        testenv::SetSetting("web_customer_portal_url", c.portalURL);
        // Orders pile up over the cases, but recorded requests are cleared, so the counts below
        // cover the current case alone and Orders().back() is its order.
        bank->ClearRequests();
        prodBank->ClearRequests();
        auto res = PayPS("100");
        ASSERT_TRUE(res.ok) << res.error;
        EXPECT_EQ(res.response.status, 200);
        auto id = Orders().back()["id"].value();
        EXPECT_EQ(Orders().back()["transaction_id"], "PSBank:" + id);
        auto reqs = (c.production ? prodBank : bank)->Requests(kRefPath);
        ASSERT_EQ(reqs.size(), 1u);
        EXPECT_TRUE((c.production ? bank : prodBank)->Requests().empty());
        auto form = FormOf(reqs[0]);
        EXPECT_EQ(form["AMOUNT"], "100.00");
        // The prefix is checked as a number but sent as text: "007" with order 42 gives
        // "007000042", not "7000042".
        EXPECT_EQ(form["ORDER"], c.orderPrefix + Padded(std::stoll(id)));
        // The same address is expected whether or not the portal setting ends in a slash, so the
        // join must neither drop nor double it.
        EXPECT_EQ(form["BACKREF"], "https://portal.example/customer_api/callbacks/psbank?OrderId=" + id);
        EXPECT_EQ(form["P_SIGN"], SignOf(form, paymentsystems::kPSBankPaymentRefSigned));
    }
}

// The customer gets status 200 with an empty body for every failure here, and only the log tells
// them apart. The order counts show the sequence of steps: the bank address is read before the
// order is written, the rest is checked afterwards.
TEST_F(PSBank, CreateFailuresAnswerAnEmptyBody) {
    // A free port on which the test starts no server, so connecting to it fails.
    const std::string closed = "http://127.0.0.1:" + std::to_string(testenv::FreePort());
    struct Case {
        std::string what;
        std::function<void()> arrange;
        std::string bankReply;
        std::string logged;  // an Error line; "" when it is the decoder's own
        size_t orders;       // written, all left in wait without transaction id
    };
    std::vector<Case> cases{
        {"bank address not set", [] { testenv::UnsetSetting("psbank_test_api_url"); }, "",
         "Config param 'psbank_test_api_url' is not assigned", 0},
        {"portal address not set", [] { testenv::UnsetSetting("web_customer_portal_url"); }, "",
         "Config param 'web_customer_portal_url' is not assigned", 1},
        {"prefix empty",
         [] { core::SetPaymentSystemsForTests({Entry(41, 0, "PSBank", With(PSBankItems(), "Order number prefix", ""))}); },
         "", "Order number prefix not a number: ", 1},
        {"prefix not a number",
         [] {
             core::SetPaymentSystemsForTests({Entry(41, 0, "PSBank", With(PSBankItems(), "Order number prefix", "A1"))});
         },
         "", "Order number prefix not a number: A1", 1},
        {"order number too long",
         [] {
             // The prefix has 15 digits and the padded id at least 6, which makes 21 and passes
             // the limit of 20 by one.
             core::SetPaymentSystemsForTests(
                 {Entry(41, 0, "PSBank", With(PSBankItems(), "Order number prefix", "123456789012345"))});
         },
         "", "Order number with prefix too long(more then 20): 123456789012345", 1},
        {"key of odd length",
         [] { core::SetPaymentSystemsForTests({Entry(41, 0, "PSBank", With(PSBankItems(), "Secret key", "abc"))}); },
         "", "encoding/hex: odd length hex string", 1},
        {"bank unreachable", [&] { testenv::SetSetting("psbank_test_api_url", closed); }, "", "Pay request failed: ",
         1},
        {"reply not JSON", [] {}, "<html>busy</html>", "", 1},
        {"refusal", [] {}, R"({"REF":"","ERROR":"Wrong signature"})", "Bad response from PSBank: Wrong signature", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Puts back everything an earlier case may have changed. This has to come before arrange,
        // which would otherwise be undone, and the emptied table makes the order count belong to
        // this case.
        tdb.Exec("DELETE FROM payment_orders");
        testenv::SetSetting("psbank_test_api_url", bank->BaseUrl());
        testenv::SetSetting("web_customer_portal_url", "https://portal.example/");
        core::SetPaymentSystemsForTests({Entry(41, 0, "PSBank", PSBankItems())});
        bank->ClearRequests();
        c.arrange();
        bank->Script("POST", kRefPath, Answer(200, c.bankReply));
        LogCapture log;
        auto res = PayPS("10");
        ASSERT_TRUE(res.ok) << res.error;
        EXPECT_EQ(res.response.status, 200);
        EXPECT_EQ(res.response.body, "");
        EXPECT_EQ(res.response.headers.Get("Content-Type"), "application/json");
        // An empty prefix matches any Error line, so the case with a reply that is not JSON only
        // requires that some error was logged.
        if (c.logged.empty()) {
            EXPECT_TRUE(log.HasPrefix(Level::Error, "")) << log.All();
        } else {
            EXPECT_TRUE(log.HasPrefix(Level::Error, c.logged)) << log.All();
        }
        auto orders = Orders();
        ASSERT_EQ(orders.size(), c.orders);
        for (auto& o : orders) {
            EXPECT_EQ(o["state"], "2");
            // The column is still NULL: the transaction id is stored only once the bank has given
            // a reference.
            EXPECT_EQ(o["transaction_id"], std::nullopt);
        }
    }
}

// Calls the create step directly, without the route table or a session. The body fails to decode
// before anything is written or sent, so there is neither an order nor a bank request.
TEST_F(PSBank, CreateStepWithABodyThatIsNoPaymentRequest) {
    http::Request req;
    http::Response resp;
    LogCapture log;
    paymentsystems::PSBank(testenv::TestLedger(), req, resp, "amount=10");
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, "");
    EXPECT_EQ(resp.headers.Get("Content-Type"), "application/json");
    EXPECT_TRUE(log.HasPrefix(Level::Error, "invalid character")) << log.All();
    EXPECT_TRUE(Orders().empty());
    EXPECT_TRUE(bank->Requests().empty());
}

// Field names in the reply match in lower case too, and an empty "error" beside a reference does
// not count as a refusal.
TEST_F(PSBank, ReferenceReplyNamesMatchWithoutCase) {
    ScriptReference(R"({"ref":"https://3ds.psbank.example/p","error":""})");
    auto res = PayPS();
    ASSERT_TRUE(res.ok) << res.error;
    EXPECT_NE(res.response.body.find(R"("formUrl":"https://3ds.psbank.example/p")"), std::string::npos)
        << res.response.body;
    EXPECT_EQ(Orders().at(0)["transaction_id"], "PSBank:" + Orders().at(0)["id"].value());
}

// One pass settles all the orders together. Only the string "0" as the result means paid;
// everything else, including a reply that cannot be decoded, leaves the order for a later pass.
TEST_F(PSBank, StatusTable) {
    struct Case {
        std::string reply;
        std::string state;  // after one checker pass
    };
    std::vector<Case> cases{
        {R"({"result":"0"})", "1"},
        {R"({"RESULT":"0","rc":"00"})", "1"},
        {R"({"result":"1"})", "2"},  // a refusal keeps the order waiting
        {R"({"result":"2"})", "2"},
        {R"({"result":""})", "2"},
        {R"({})", "2"},
        {R"({"result":0})", "2"},  // another type: undecodable
        {"<html>maintenance</html>", "2"},
    };
    std::vector<int64_t> ids;
    for (const auto& c : cases) {
        ids.push_back(InsertPS());
        // Replies are keyed by order number, so each order gets its own row of the table and
        // ids[i] stays in step with cases[i].
        BankSays("12" + Padded(ids.back()), c.reply);
    }
    LogCapture log;
    ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].reply);
        EXPECT_EQ(Order(ids[i])["state"], cases[i].state);
    }
    // Two credits for the two paid rows. Each is 195: the order's 200 less the 2.5 percent fee,
    // which is 5.
    EXPECT_EQ(Credits().size(), 2u);
    EXPECT_EQ(Credits()[0], Credit(101, "195"));

    // The check request: every field, signed with the check's list.
    auto reqs = bank->Requests(kCheckPath);
    // One request for each order, so an undecodable reply is not asked for again within the pass.
    // The comparisons below also rely on orders being checked in the order they were inserted.
    ASSERT_EQ(reqs.size(), cases.size());
    EXPECT_EQ(reqs[0].headers.Get("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
    EXPECT_EQ(reqs[0].headers.Get("Content-Length"), std::to_string(reqs[0].body.size()));
    auto form = FormOf(reqs[0]);
    std::vector<std::string> keys;
    for (const auto& [k, v] : form) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"AMOUNT", "CURRENCY", "DESC", "EMAIL", "MERCHANT", "MERCH_NAME", "NONCE",
                                              "ORDER", "P_SIGN", "TERMINAL", "TIMESTAMP", "TRTYPE"}));
    // Stops before NONCE, because the nonce, the timestamp and the signature built from the
    // request differ from run to run; those are checked by pattern or recomputed below.
    EXPECT_EQ(reqs[0].body.substr(0, reqs[0].body.find("&NONCE=")),
              "AMOUNT=200.00&CURRENCY=643&DESC=Internet+%26+TV&EMAIL=ann%40example.com&MERCHANT=000599979036777"
              "&MERCH_NAME=Orvex+ISP");
    EXPECT_EQ(form["ORDER"], "12" + Padded(ids[0]));
    EXPECT_EQ(form["TRTYPE"], "1");
    EXPECT_TRUE(std::regex_match(form["TIMESTAMP"], std::regex("20[0-9]{12}"))) << form["TIMESTAMP"];
    EXPECT_TRUE(std::regex_match(form["NONCE"], std::regex("[A-Za-z]{16}"))) << form["NONCE"];
    // Two requests of the same pass must carry different nonces.
    EXPECT_NE(FormOf(reqs[1])["NONCE"], form["NONCE"]);
    EXPECT_EQ(form["P_SIGN"], SignOf(form, paymentsystems::kPSBankCheckSigned));
    EXPECT_TRUE(log.Has(Level::Info, "Making PSBank request: " + bank->BaseUrl() + kCheckPath)) << log.All();
}

// Separates two outcomes. When the request cannot even be built (no entry, no owner, bad prefix or
// key) the order goes to "0"; when the bank is unreachable or the core refuses the credit it stays
// at "2" and can be tried again.
TEST_F(PSBank, ChecksThatCannotBeMadeFailTheOrder) {
    const std::string closed = "http://127.0.0.1:" + std::to_string(testenv::FreePort());
    struct Case {
        std::string what;
        std::function<void()> arrange;
        int64_t account;
        int64_t type;
        std::string state;
        std::string logged;  // an Error line (prefix)
        size_t bankRequests;
    };
    // Returns a closure instead of changing the entry at once, since the table is built before the
    // loop resets the settings. The key and value are captured by copy because they outlive this
    // call.
    auto entry = [](const std::string& key, const std::string& value) {
        return [key, value] { core::SetPaymentSystemsForTests({Entry(41, 0, "PSBank", With(PSBankItems(), key, value))}); };
    };
    // The case where the core refuses must stay last: the steps after the loop pick up its order,
    // which is still waiting, and credit it.
    std::vector<Case> cases{
        {"no settings entry", [] {}, 101, 999, "0", "Payment system with id: 999 not found", 0},
        {"account without owner", [] {}, 301, 41, "0",
         "Not found user with account id:301, while checking PSBank payment order", 0},
        {"prefix empty", entry("Order number prefix", ""), 101, 41, "0", "Order number prefix not a number: ", 0},
        {"key not hexadecimal", entry("Secret key", "0011zz"), 101, 41, "0", "encoding/hex: invalid byte", 0},
        {"key of odd length", entry("Secret key", "001"), 101, 41, "0", "encoding/hex: odd length hex string", 0},
        {"bank unreachable", [&] { testenv::SetSetting("psbank_test_api_url", closed); }, 101, 41, "2",
         "Check request failed: ", 0},
        {"core refuses the credit", [&] { coreFake.Script("POST", kPayments, Answer(500, "{}")); }, 101, 41, "2",
         "Payment order not credited by the core, left waiting: ", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tdb.Exec("DELETE FROM payment_orders");
        testenv::SetSetting("psbank_test_api_url", bank->BaseUrl());
        core::SetPaymentSystemsForTests({Entry(41, 0, "PSBank", PSBankItems())});
        bank->ClearRequests();
        c.arrange();
        int64_t id = InsertPS(c.account, c.type);
        // The bank would report every order as paid, so any state other than "1" comes from the
        // arranged failure.
        BankSays("12" + Padded(id), R"({"result":"0"})");
        LogCapture log;
        ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
        EXPECT_EQ(Order(id)["state"], c.state);
        EXPECT_EQ(bank->Requests().size(), c.bankRequests);
        EXPECT_TRUE(log.HasPrefix(Level::Error, c.logged)) << log.All();
    }
    EXPECT_EQ(Credits().size(), 1u);  // only the refused one was posted

    // The core accepts at the next pass: credited then, once.
    coreFake.Script("POST", kPayments, Answer(200, "{}"));
    // Rows are deleted only at the start of a case, so the last case's order is still there.
    int64_t id = std::stoll(Orders().back()["id"].value());
    ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
    ASSERT_TRUE(payments::CheckerPass(testenv::TestLedger(), 24));
    EXPECT_EQ(Order(id)["state"], "1");
    // One refused posting from the loop and one accepted now. The second pass adds none, because
    // an order in state "1" is not credited again.
    EXPECT_EQ(Credits().size(), 2u);
}

// The customer is redirected to the portal whatever happens to the order, so the outcome is read
// from the state, the credits and the log.
TEST_F(PSBank, ReturnSettlesOnlyItsOwnWaitingOrder) {
    int64_t paid = InsertPS();
    // Has PSBank's type 41 but another system's name, and the bank would call it paid. It must
    // still be left alone.
    int64_t foreign = Insert({.name = "alfabank", .type = 41});
    BankSays("12" + Padded(paid), R"({"result":"0"})");
    BankSays("12" + Padded(foreign), R"({"result":"0"})");
    LogCapture log;
    // The first round credits the order; the second finds it already in state "1", logs the error
    // and redirects just the same.
    for (int round = 0; round < 2; ++round) {
        auto res = Get("/customer_api/callbacks/psbank?OrderId=" + std::to_string(paid));
        ASSERT_TRUE(res.ok) << res.error;
        EXPECT_EQ(res.response.status, 303);
        EXPECT_EQ(res.response.headers.Get("Location"), "https://portal.example/");
    }
    EXPECT_EQ(Order(paid)["state"], "1");
    EXPECT_TRUE(log.Has(Level::Error, "Payment order in Error or OK state")) << log.All();
    EXPECT_EQ(Credits().size(), 1u);

    auto res = Get("/customer_api/callbacks/psbank?OrderId=" + std::to_string(foreign));
    EXPECT_EQ(res.response.status, 303);
    EXPECT_EQ(Order(foreign)["state"], "2");
    EXPECT_EQ(Credits().size(), 1u);
    // Only the first return asked the bank. Neither the repeated return nor the foreign order led
    // to a check.
    EXPECT_EQ(bank->Requests(kCheckPath).size(), 1u);

    res = Get("/customer_api/callbacks/psbank");
    EXPECT_EQ(res.response.status, 303);
    EXPECT_TRUE(log.Has(Level::Error, "Url Param 'OrderId' is missing")) << log.All();
}

}  // namespace
