/*
 * Gives the Tinkoff tests a settings entry, a token helper and a fixture with a scripted bank.
 * SetUp points both bank addresses at fake servers that share one handler, which picks its reply
 * by the request's path. What it answers is held in fields that tests change through BankState,
 * InitReply and ChargeReply, while requests read them under the same mutex. A test scripts the
 * bank first, then starts the request or pass that calls it, and lastly looks at the database and
 * the recorded requests.
 */
#pragma once
// The Tinkoff tests' portal: the entry "Tinkoff" (id 31, group 0) and a fake
// bank on both endpoints (bank: test, prodBank: production) that starts
// payments with increasing ids, answers state queries by payment id
// (BankState) and charges as scripted (ChargeReply).

#include <openssl/sha.h>

#include <map>
#include <mutex>
#include <string>

#include "fakes/settings.hpp"
#include "json/json.hpp"
#include "payments_support.hpp"

namespace paytest {

// The description holds characters that JSON escapes, so a token hashed over the escaped text
// would not match. The empty test mode selects the test bank. With the fee of 2.5 percent an order
// of 200 is credited as 195.
inline Items TinkoffItems() {
    return {
        {"Enabled", "yes"},
        {"Test mode(yes,no)", ""},
        {"Terminal key", "TinkoffBankTest"},
        {"Password", "s3cr&t pw"},
        {"Order number prefix", ""},
        {"Internal currency ID", "643"},
        {"Payment description", "Internet <&> TV"},
        {"Language", "ru"},
        {"Receipt enabled", "no"},
        {"Receipt service name", "Internet access"},
        {"Receipt tax", "vat20"},
        {"Receipt taxation", "osn"},
        {"Payment object", ""},
        {"Balance limit for recurring payment", ""},
        {"Payment fees(Percent)", "2.5"},
        {"Payment method ID", "7"},
        {"Turn on inet after payment(1,0)", "1"},
    };
}

// SHA-256 in lower-case hexadecimal, written here independently of the module.
inline std::string Sha256Hex(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    std::string out;
    // Room for two digits and the terminating zero. The format keeps a leading zero, so a byte of
    // 7 gives "07" and the result has 64 characters for each input.
    char buf[3];
    for (unsigned char b : digest) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        out += buf;
    }
    return out;
}

class TinkoffPortal : public AlfabankPortal {
protected:
    static constexpr const char* kInit = "/v2/Init";
    static constexpr const char* kGetState = "/v2/GetState";
    static constexpr const char* kCharge = "/v2/Charge";
    static constexpr const char* kPassword = "s3cr&t pw";
    static constexpr const char* kTerminal = "TinkoffBankTest";

    void SetUp() override {
        AlfabankPortal::SetUp();
        testenv::SetSetting("tinkoff_test_api_url", bank->BaseUrl());
        // This address ends in a slash and the test bank's does not. Both must lead to the same
        // request path, "/v2/Init".
        testenv::SetSetting("tinkoff_api_url", (prodBank->BaseUrl() + "/"));
        testenv::SetSetting("web_customer_portal_api_url", "https://api.example/customer_api/");
        core::SetPaymentSystemsForTests({Entry(31, 0, "Tinkoff", TinkoffItems())});
        auto handler = [this](const fakes::FakeServer::Recorded& rec) { return BankAnswer(rec); };
        bank->SetHandler(handler);
        prodBank->SetHandler(handler);
    }

    void TearDown() override {
        for (const char* key : {"tinkoff_test_api_url", "tinkoff_api_url", "web_customer_portal_api_url"})
            testenv::UnsetSetting(key);
        AlfabankPortal::TearDown();
    }

    fakes::FakeServer::Reply BankAnswer(const fakes::FakeServer::Recorded& rec) {
        std::lock_guard<std::mutex> lock(bankMu);
        if (rec.path == kInit) {
            // A scripted reply does not use up a payment number. After a refused start the next
            // good one still gets the id the refused one would have had.
            if (initReply) return *initReply;
            const std::string id = std::to_string(nextPayment++);
            return paytest::Answer(200, R"({"Success":true,"ErrorCode":"0","Status":"NEW","PaymentId":")" + id +
                                            R"(","PaymentURL":"https://securepay.example/new/)" + id + R"("})");
        }
        if (rec.path == kGetState) {
            json::Value body;
            std::string payment;
            if (json::Unmarshal(rec.body, body, json::Mode::Lenient) && body.Find("PaymentId"))
                payment = body.Find("PaymentId")->string;
            // A payment without a scripted state, or a request whose PaymentId cannot be read, is
            // answered as NEW, which leaves an order waiting.
            auto it = states.find(payment);
            return paytest::Answer(200, it == states.end() ? R"({"Success":true,"Status":"NEW"})" : it->second);
        }
        if (rec.path == kCharge) return chargeReply;
        return paytest::Answer(404, "");
    }

    void BankState(const std::string& paymentId, const std::string& reply) {
        std::lock_guard<std::mutex> lock(bankMu);
        states[paymentId] = reply;
    }
    // Passing nullopt goes back to starting payments under the running number.
    void InitReply(std::optional<fakes::FakeServer::Reply> reply) {
        std::lock_guard<std::mutex> lock(bankMu);
        initReply = std::move(reply);
    }
    void ChargeReply(fakes::FakeServer::Reply reply) {
        std::lock_guard<std::mutex> lock(bankMu);
        chargeReply = std::move(reply);
    }
    void ChargeReply(const std::string& body) { ChargeReply(paytest::Answer(200, body)); }

    // A waiting Tinkoff order with the bank's payment id.
    int64_t InsertTinkoff(const std::string& txid, int64_t account = 101, double amount = 200) {
        // Orders carry the name in lower case, while the transaction id's prefix and the
        // subscription's name are written "Tinkoff".
        return Insert({.name = "tinkoff", .txid = txid, .amount = amount, .type = 31, .account = account});
    }

    // The text with ID replaced by the order's id and PAY by its payment id.
    static std::string Filled(std::string text, int64_t id, const std::string& payment) {
        // Each loop ends because the text put in holds no placeholder of its own. The search minds
        // case, so member names such as OrderId and PaymentId stay as they are.
        for (size_t at; (at = text.find("ID")) != std::string::npos;) text.replace(at, 2, std::to_string(id));
        for (size_t at; (at = text.find("PAY")) != std::string::npos;) text.replace(at, 3, payment);
        return text;
    }

    std::vector<testenv::TestDatabase::Row> Subscriptions() {
        return tdb.Query("SELECT * FROM customer_recurrent_payments ORDER BY id");
    }

    std::mutex bankMu;
    // Both fake banks draw on this one counter, so an id is not handed out twice within a test.
    int64_t nextPayment = 7001;
    std::optional<fakes::FakeServer::Reply> initReply;
    std::map<std::string, std::string> states;
    fakes::FakeServer::Reply chargeReply = paytest::Answer(200, R"({"Success":true,"Status":"CONFIRMED"})");
};

}  // namespace paytest
