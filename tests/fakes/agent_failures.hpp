#pragma once
// A request of every payment-agent protocol (a check and a payment for account
// 101 of the agent data set) with its reply when the database fails: the
// protocol's internal (or temporary) error, never "not found". Served by the
// entries of AgentFailureEntries on the main route table.

#include <string>
#include <vector>

#include "dictionary/payment_system.hpp"
#include "fakes/osmp_fixture.hpp"
#include "fakes/soap_support.hpp"
#include "text/md5.hpp"

namespace agentfail {

inline constexpr const char* kSecret = "s3cret";
inline const std::string kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

inline osmptest::Items Agent(osmptest::Items extra = {}) {
    osmptest::Items items = {{"Enabled", "yes"},
                             {"Internal currency ID", "810"},
                             {"Payment method ID", "4"},
                             {"Turn on inet after payment(1,0)", "1"}};
    items.insert(items.end(), extra.begin(), extra.end());
    return items;
}

// CKassa's signed request document, as its agent posts it.
inline std::string CKassaForm(const std::string& params) {
    const std::string doc =
        "<request><params>" + params + "</params><sign>" + text::GetMD5Hash(params + kSecret) + "</sign></request>";
    return http::QueryEscape("params=" + doc);
}
inline std::string CKassaReply(const std::string& code, const std::string& text, const std::string& params) {
    const std::string reply = "<err_code>" + code + "</err_code><err_text>" + text + "</err_text>";
    return "<params>" + reply + "</params><sign>" +
           text::GetMD5Hash(reply + text::GetMD5Hash(params + kSecret) + kSecret) + "</sign>";
}

// The entries of group 0 the requests below are served by.
inline std::vector<core::PaymentSystem> AgentFailureEntries() {
    using osmptest::Entry;
    const osmptest::Items creds = {{"Login", "agent"}, {"Password", kSecret}};
    return {
        Entry(1, "QIWI", Agent()),
        Entry(2, "QIWIV2", Agent()),
        Entry(3, "Universal qiwi", Agent()),
        Entry(4, "MKBv2.1", Agent()),
        Entry(5, "FSG", Agent()),
        Entry(6, "ExpressPay", Agent()),
        Entry(7, "SberbankV2", Agent()),
        Entry(8, "SberbankV1B", Agent()),
        Entry(9, "SberbankV3", Agent()),
        Entry(10, "KassiraNet", Agent(creds)),
        Entry(11, "CommerzbankTajikistan", Agent(creds)),
        Entry(12, "Cyberplat", Agent()),
        Entry(13, "RNCB", Agent()),
        Entry(14, "Eleksnet v3.5", Agent(creds)),
        Entry(15, "CKassa", Agent({{"Password", kSecret}})),
        Entry(16, "PSCB", Agent(creds)),
        Entry(17, "PSCB EC", Agent(creds)),
        Entry(18, "Unikassa", Agent(creds)),
        soaptest::Member("Payme"),
        soaptest::Member("ClickUZ"),
        soaptest::Member("CapitalBankUZ"),
        soaptest::Member("Uzpaynet"),
        soaptest::Member("Universal uzpaynet"),
    };
}

struct Case {
    std::string what, method, target, body;  // target under /customer_api/callbacks/osmp
    std::string reply;                       // the whole body, or (partial) parts of it
    bool partial = false;
    std::string more = "";  // another part, when partial
    bool soap = false;      // its time stamps written "NOW" (soaptest::Stamped) before the comparison
};

// The requests and their failure replies; the payments carry transaction ids
// made of n ("T<n>", "P<n>", "R<n>", <n> where the protocol wants a number).
inline std::vector<Case> AgentFailureCases(int n = 1) {
    const std::string num = std::to_string(n);
    const std::string txn = "T" + num;
    const std::string qiwiCheck = kDecl + "<response><result>2</result><comment>Internal error</comment>"
                                          "<osmp_txn_id></osmp_txn_id></response>";
    const std::string qiwiPay = osmptest::PayXml("", "", "", "2", "Internal error");
    const std::string check = "?command=check&account=101&txn_id=" + txn + "&sum=10";
    const std::string pay = "?command=pay&account=101&txn_id=" + txn + "&sum=10";
    const std::string ckassaCheck = "<act>1</act><account>101</account>";
    const std::string ckassaPay =
        "<act>2</act><account>101</account><pay_amount>1000</pay_amount><pay_id>P" + num + "</pay_id>";
    const std::string payme = soaptest::Perform(txn, "1000", "101");
    const std::string information = soaptest::Request("GetInformationArguments", soaptest::Param("clientid", "101"));
    const std::string soapPerform = soaptest::PerformReply("102", "Internal error");
    const std::string soapInformation = "<errorMsg>Internal error</errorMsg><status>102</status>";
    const std::string kassa = "status=-100&message=Internal error";
    const std::string kassaCheck = "?uact=get_info&cid=101&duser=agent&dpass=" + std::string(kSecret);
    const std::string kassaPay = "?uact=payment&cid=101&duser=agent&dpass=" + std::string(kSecret) +
                                 "&sum=10&trans=" + num + "&term=2";
    return {
        {"QIWI check", "GET", "/qiwi" + check, "", qiwiCheck},
        {"QIWI pay", "GET", "/qiwi" + pay, "", qiwiPay},
        {"QIWI v2 check", "GET", "/qiwiv2" + check, "", qiwiCheck},
        {"QIWI v2 pay", "GET", "/qiwiv2" + pay, "", qiwiPay},
        {"universal QIWI check", "GET", "/universal_qiwi/Agent7" + check, "", qiwiCheck},
        {"universal QIWI pay", "GET", "/universal_qiwi/Agent7" + pay, "", qiwiPay},
        {"MKB v2.1 check", "GET", "/mkbv2_1" + check, "", qiwiCheck},
        {"MKB v2.1 pay", "GET", "/mkbv2_1" + pay, "", qiwiPay},
        {"FSG check", "GET", "/fsg" + check, "", qiwiCheck},
        {"FSG pay", "GET", "/fsg" + pay, "", qiwiPay},
        {"ExpressPay check", "GET", "/expresspay" + check, "",
         kDecl + "<response><result>8</result><comment>Internal error</comment><balance></balance><sum></sum>"
                 "<osmp_txn_id></osmp_txn_id></response>"},
        {"ExpressPay pay", "GET", "/expresspay" + pay, "", osmptest::PayXml("", "", "", "8", "Internal error")},
        {"Sberbank check", "GET", "/sberbank?command=check&account=101", "",
         kDecl + "<response><result>1</result><comment>Internal error</comment></response>"},
        {"Sberbank pay", "GET", "/sberbank" + pay, "", osmptest::PayXml("", "", "", "1", "Internal error")},
        {"Sberbank v1B check", "GET", "/sberbankv1b?command=check&account=101", "",
         kDecl + "<response><result>1</result><comment>Internal error</comment></response>"},
        {"Sberbank v3 check", "GET", "/sberbankv3?ACTION=check&ACCOUNT=101", "",
         "<response><CODE>-1</CODE><MESSAGE>Internal error</MESSAGE><FIO></FIO><ADDRESS></ADDRESS>", true},
        {"Sberbank v3 pay", "GET",
         "/sberbankv3?ACTION=payment&ACCOUNT=101&PAY_ID=" + num + "&PAY_DATE=d&AMOUNT=10", "",
         kDecl + "<response><CODE>-1</CODE><MESSAGE>Internal error</MESSAGE><REG_DATE></REG_DATE><SYS_DATE></SYS_DATE>"
                 "</response>"},
        {"KassiraNet check", "GET", "/kassiranet" + kassaCheck, "", kassa},
        {"KassiraNet pay", "GET", "/kassiranet" + kassaPay, "", kassa},
        {"PSCB check", "GET", "/pscb" + kassaCheck, "", kassa},
        {"PSCB EC check", "GET", "/pscbec" + kassaCheck, "", kassa},
        {"Unikassa check", "GET", "/unikassa" + kassaCheck, "", kassa},
        {"Commerzbank Tajikistan pay", "GET",
         "/commerzbanktajikistan?action=1&number=101&tranid=" + txn + "&amount=10&sign=" +
             text::GetMD5Hash("agent" + txn + "101" + kSecret),
         "", "<code>3</code><action>New payment</action>", true, "<message>Internal error</message><rcpt></rcpt>"},
        {"Commerzbank Tajikistan balance", "GET",
         "/commerzbanktajikistan?action=5&number=101&sign=" + text::GetMD5Hash(std::string("agent") + kSecret + "101"),
         "", "<code>3</code><action>Check balance</action>", true, "<message>Internal error</message><info></info>"},
        {"Cyberplat check", "GET", "/cyberplat?action=check&number=101", "",
         kDecl + "<response><code>-3</code><message>Internal error</message></response>"},
        {"Cyberplat payment", "GET", "/cyberplat?action=payment&number=101&receipt=R" + num + "&amount=10", "",
         kDecl + "<response><code>-3</code><message>Internal error</message></response>"},
        {"RNCB check", "GET", "/rncb?QueryType=check&Account=101", "",
         kDecl + "<CHECKRESPONSE><ERROR>2</ERROR><COMMENTS>Internal error</COMMENTS><BALANCE></BALANCE><FIO></FIO>"
                 "</CHECKRESPONSE>"},
        {"RNCB pay", "GET", "/rncb?QueryType=pay&Account=101&Payment_id=P" + num + "&Summa=10&Exec_date=1000", "",
         kDecl + "<PAYRESPONSE><OUT_PAYMENT_ID></OUT_PAYMENT_ID><ERROR>2</ERROR><COMMENTS>Internal error</COMMENTS>"
                 "</PAYRESPONSE>"},
        {"Eleksnet check", "POST", "/eleksnet", "username=agent&password=" + std::string(kSecret) + "&type=1&reqid=101",
         "ans_code=45&message=Internal error"},
        {"Eleksnet pay", "POST", "/eleksnet",
         "username=agent&password=" + std::string(kSecret) + "&type=11&reqid=101&termid=1&reqno=" + std::to_string(n + 1) +
             "&reqdt=3&summa=1000",
         "ans_code=45&message=Internal error"},
        {"CKassa check", "POST", "/ckassa", CKassaForm(ckassaCheck), CKassaReply("99", "Internal error", ckassaCheck),
         true},
        {"CKassa pay", "POST", "/ckassa", CKassaForm(ckassaPay), CKassaReply("99", "Internal error", ckassaPay), true},
        {"SOAP perform", "POST", "/payme", payme, soapPerform, false, "", true},
        {"SOAP information", "POST", "/payme", information, soapInformation, true, "", true},
        {"ClickUZ information", "POST", "/clickuz", information, soapInformation, true, "", true},
        {"CapitalBankUZ information", "POST", "/capital_bank_uz", information, soapInformation, true, "", true},
        {"Uzpaynet information", "POST", "/uzpaynet", information, soapInformation, true, "", true},
        {"universal Uzpaynet information", "POST", "/universal_uzpaynet/Shop1", information, soapInformation, true,
         "", true},
    };
}

}  // namespace agentfail
