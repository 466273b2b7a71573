// What requests can put into the log of the real program: values cut to a
// bounded length with their full length named, credentials hidden whatever
// the shape of the body, every line on disk once SIGTERM has ended it, and
// on the console no line that a client's bytes could forge or hide.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "dictionary/payment_system.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/osmp_fixture.hpp"
#include "fakes/process.hpp"
#include "fakes/test_db.hpp"
#include "fakes/test_env.hpp"
#include "http/client.hpp"
#include "http/message.hpp"
#include "log/redact.hpp"
#include "json/json.hpp"
#include "json/quote.hpp"

namespace {

using namespace std::chrono_literals;

constexpr const char* kSecret = "Agent-S3cr3t";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class LogBounds : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = ::testing::TempDir() + "log_bounds_" + std::to_string(::getpid()) + "/";
        ASSERT_EQ(std::system(("rm -rf '" + dir_ + "' && mkdir -p '" + dir_ + "'").c_str()), 0);
        core_.SetDefault({200, "[]"});
        port_ = testenv::FreePort();
        std::string config = "api_ip=127.0.0.1\napi_port=" + std::to_string(port_) + "\nlog_file_path=" + LogPath() +
                             "\ncore_rest_api_host=127.0.0.1\ncore_rest_api_port=" + std::to_string(core_.Port()) +
                             "\nsettings_reload_delay=0\npayment_orders_checker_delay=0\npayment_orders_hold_file=" +
                             dir_ + "payment_orders.hold\n";
        for (const auto& [key, value] : tdb_.Settings()) config += key + "=" + value + "\n";
        std::ofstream(dir_ + "config.env") << config;
        portal_ = std::make_unique<testenv::Process>(testenv::PortalBinary(),
                                                     std::vector<std::string>{"-c", dir_ + "config.env"},
                                                     std::map<std::string, std::string>{});
        ASSERT_TRUE(testenv::WaitForPort(port_, 10s)) << portal_->Stderr();
    }
    void TearDown() override {
        portal_.reset();
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    // Where the program logs: the folder of its file, or "console".
    virtual std::string LogPath() { return dir_; }

    // Sends the request; whether and how the server answers is not the point here.
    void Send(const std::string& method, const std::string& target, const std::string& body = "") {
        http::ClientRequest req;
        req.method = method;
        req.url = "http://127.0.0.1:" + std::to_string(port_) + target;
        req.body = body;
        req.has_body = !body.empty();
        http::Do(req);
    }

    // Ends the program with SIGTERM and returns its log.
    std::string Stop() {
        portal_->Signal(SIGTERM);
        EXPECT_TRUE(portal_->Wait(10s).has_value());
        return ReadFile(dir_ + "customer_portal.log");
    }

    testenv::TestDatabase tdb_;
    fakes::FakeServer core_;
    std::string dir_;
    unsigned short port_ = 0;
    std::unique_ptr<testenv::Process> portal_;
};

TEST_F(LogBounds, HugeRequestValuesMakeBoundedLinesNamingTheirLength) {
    const std::string huge(30 << 20, 'L');
    const std::string large(512 << 10, 'M');
    Send("POST", "/customer_api/login", "{\"login\":\"" + huge + "\",\"password\":\"x\"}");
    Send("POST", "/customer_api/login", "{\"login\":\"" + large + "\",\"password\":\"x\"}");
    Send("POST", "/customer_api/integrations/rentsoft", huge);
    Send("POST", "/customer_api/integrations/rentsoft", large);
    Send("GET", "/customer_api/is_logged?token=" + std::string(kSecret) + "&pad=" + std::string(6000, 'u'));
    const std::string log = Stop();

    EXPECT_LT(log.size(), 256u << 10);
    std::istringstream lines(log);
    size_t count = 0;
    for (std::string line; std::getline(lines, line); ++count)
        EXPECT_LE(line.size(), 3 * logging::kValueLimit) << line.substr(0, 200);
    EXPECT_GT(count, 5u);
    // The login name and the rental body that stay within the body limits reach the log, cut.
    EXPECT_NE(log.find("\"msg\":\"Login failure, user not found: MMMM"), std::string::npos);
    EXPECT_NE(log.find("M...[cut, 524288 bytes in all], ip: 127.0.0.1"), std::string::npos);
    EXPECT_NE(log.find("\"msg\":\"Body:MMMM"), std::string::npos);
    EXPECT_NE(log.find("M...[cut, 524288 bytes in all]\""), std::string::npos);
    EXPECT_NE(log.find("url: /customer_api/is_logged?token=***\\u0026pad=uuuu"), std::string::npos);
    EXPECT_EQ(log.find(kSecret), std::string::npos);
}

TEST_F(LogBounds, AgentPasswordNeverReachesTheLogWhateverTheBody) {
    const std::string envelope =
        "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Body>"
        "<uws:CheckTransactionArguments xmlns:uws=\"http://uws.provider.com/\"><username>agent</username>"
        "<password>" + std::string(kSecret) + "</password><transactionId>A1</transactionId>"
        "</uws:CheckTransactionArguments></soapenv:Body></soapenv:Envelope>";
    const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    const std::vector<std::string> bodies = {
        "S" + declaration + envelope,                                      // a byte before the declaration
        "\xEF\xBB\xBF" + declaration + envelope,                           // byte order mark
        declaration + envelope.substr(0, envelope.find("</password>")),    // cut after the value
        declaration + "<!DOCTYPE x>" + envelope,                           // refused declaration
        "password=" + std::string(kSecret) + "&" + envelope,               // not XML at all
        std::string(8000, ' ') + "x" + envelope,                           // the value beyond the first 4 KiB
    };
    for (const auto& body : bodies) Send("POST", "/customer_api/callbacks/osmp/payme", body);
    const std::string log = Stop();
    EXPECT_NE(log.find("\"msg\":\"Data: S\\u003c?xml"), std::string::npos) << log;
    EXPECT_EQ(log.find(kSecret), std::string::npos) << log;
}

// The program logging text lines to standard output, with a QIWI agent entry
// to send queries to.
class ConsoleLog : public LogBounds {
protected:
    void SetUp() override {
        core_.Script("", "/api/settings/payment_systems",
                     fakes::Answer(200, json::Encode(core::PaymentSystems{osmptest::QiwiEntry()})));
        LogBounds::SetUp();
        ASSERT_TRUE(testenv::Eventually(
            [&] { return (console_ += portal_->Stdout()).find("msg=\"Payment settings updated\"") != std::string::npos; },
            10s))
            << console_;
    }
    std::string LogPath() override { return "console"; }

    // Ends the program with SIGTERM and returns what it wrote to standard output.
    std::string StopConsole() {
        portal_->Signal(SIGTERM);
        EXPECT_TRUE(portal_->Wait(10s).has_value());
        return console_ + portal_->Stdout();
    }

    std::string console_;
};

// Whether the line is one whole line of the text form: its time, its level
// and a quoted message in which a quote or a backslash stands only escaped
// and no control character (C0, DEL, a C1 control in UTF-8) stands at all.
bool IsTextLine(const std::string& line) {
    static const std::regex head("time=\"[-0-9T:+Z]+\" level=(debug|info|warning|error|fatal) msg=\"");
    std::smatch m;
    if (!std::regex_search(line, m, head, std::regex_constants::match_continuous)) return false;
    for (size_t i = static_cast<size_t>(m.length(0)); i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        const auto next = i + 1 < line.size() ? static_cast<unsigned char>(line[i + 1]) : 0;
        if (c < 0x20 || c == 0x7f || (c == 0xc2 && next >= 0x80 && next <= 0x9f)) return false;
        if (c == '\\') {
            ++i;
        } else if (c == '"') {
            return i + 1 == line.size();
        }
    }
    return false;
}

// A login name and an agent's query value carrying control bytes reach the
// console escaped: every line stays one line of the text form, whether a
// terminal shows it or a tool splits it at CR too, and no escape sequence
// reaches the terminal. Names in plain UTF-8 stay as they are.
TEST_F(ConsoleLog, ClientControlBytesNeitherForgeNorHideALine) {
    const std::string forged = "time=2030-01-01T00:00:00+00:00 level=error msg=FORGED-by-a-client";
    struct Case {
        std::string raw;     // what the client sends
        std::string logged;  // how the message shows it
    };
    const std::vector<Case> cases = {
        {"red0\r" + forged, "red0\\r" + forged},
        {"esc\x1b[2K\x1b[1Ahid", "esc\\u001b[2K\\u001b[1Ahid"},
        {"vt\x0b" "ff\x0c" "bel\x07" "del\x7f" "end", "vt\\u000bff\\fbel\\u0007del\\u007fend"},
        {std::string("nul\0end", 7), "nul\\u0000end"},
        {"c1\xc2\x9b" "31m\xc2\x85" "next", "c1\\u009b31m\\u0085next"},
        {"nl\nlf", "nl\\nlf"},
        {"\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd\xc2\xa0\xc3\xa9", "\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd\xc2\xa0\xc3\xa9"},
    };
    for (const Case& c : cases) {
        Send("POST", "/customer_api/login", "{\"login\":" + json::Quote(c.raw) + ",\"password\":\"x\"}");
        Send("GET", "/customer_api/callbacks/osmp/qiwi?command=check&txn_id=1&sum=1&account=" + http::QueryEscape(c.raw));
    }
    const std::string console = StopConsole();

    std::istringstream lines(console);
    for (std::string line; std::getline(lines, line);) EXPECT_TRUE(IsTextLine(line)) << line;
    EXPECT_EQ(console.back(), '\n');
    for (const Case& c : cases) {
        EXPECT_NE(console.find(" msg=\"Login failure, user not found: " + c.logged + ", ip: 127.0.0.1:"),
                  std::string::npos)
            << c.logged << "\n" << console;
        EXPECT_NE(console.find(" msg=\"Param is not number: '" + c.logged + "'\"\n"), std::string::npos)
            << c.logged << "\n" << console;
    }
}

}  // namespace
