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
#include "fakes/raw_client.hpp"
#include "fakes/test_db.hpp"
#include "fakes/test_env.hpp"
#include "http/client.hpp"
#include "http/message.hpp"
#include "log/redact.hpp"
#include "json/json.hpp"
#include "json/quote.hpp"
#include "text/utf8.hpp"

namespace {

using namespace std::chrono_literals;

constexpr const char* kSecret = "Agent-S3cr3t";

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The lines of UTF-8 text as a tool that splits them as Python's splitlines
// does sees them: it ends a line at LF, CR, VT, FF, FS, GS, RS, NEL, U+2028
// and U+2029 (CR LF once), where JavaScript ends one at LF, CR, U+2028 and
// U+2029. A last line without its end counts too.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0, i = 0;
    const auto cut = [&](size_t endBytes) {
        lines.push_back(text.substr(start, i - start));
        i += endBytes;
        start = i;
    };
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
        const auto third = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
        if (c == '\r' && next == '\n')
            cut(2);
        else if (c == '\n' || c == '\r' || c == 0x0b || c == 0x0c || (c >= 0x1c && c <= 0x1e))
            cut(1);
        else if (c == 0xc2 && next == 0x85)
            cut(2);
        else if (c == 0xe2 && next == 0x80 && (third == 0xa8 || third == 0xa9))
            cut(3);
        else
            ++i;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// A login name and an agent's query value that carry what ends a line for
// one tool or another, each before a forged line of both log forms.
struct LineBreakCase {
    std::string raw;     // what the client sends
    std::string logged;  // how a message shows it
};
std::vector<LineBreakCase> LineBreakCases() {
    const std::string forged = "time=2030-01-01T00:00:00+00:00 level=error msg=FORGED-by-a-client";
    const std::string forgedJson = "{\"level\":\"error\",\"msg\":\"FORGED-by-a-client\",\"time\":\"2030-01-01T00:00:00Z\"}";
    std::vector<LineBreakCase> cases;
    for (const std::string& line : {forged, forgedJson}) {
        const std::string shown = json::Quote(line).substr(1, json::Quote(line).size() - 2);
        cases.push_back({"red0\r" + line, "red0\\r" + shown});
        cases.push_back({"nl\n" + line, "nl\\n" + shown});
        cases.push_back({"ls\xe2\x80\xa8" + line, "ls\\u2028" + shown});
        cases.push_back({"ps\xe2\x80\xa9" + line, "ps\\u2029" + shown});
        cases.push_back({"nel\xc2\x85" + line, "nel\\u0085" + shown});
        cases.push_back({"fs\x1c" "vt\x0b" + line, "fs\\u001cvt\\u000b" + shown});
    }
    return cases;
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

    // Sends the request line with the target's bytes as they are (the HTTP
    // client would percent-encode them) and reads the answer.
    void SendRawTarget(const std::string& target) {
        fakes::RawClient client(port_);
        ASSERT_TRUE(client.Connected());
        ASSERT_TRUE(client.Send(fakes::RawGet(target)));
        EXPECT_TRUE(client.Read().has_value());
    }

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

// The program with a QIWI agent entry to send queries to, once it has taken
// the entry (its log says so).
class AgentLog : public LogBounds {
protected:
    void SetUp() override {
        core_.Script("", "/api/settings/payment_systems",
                     fakes::Answer(200, json::Encode(core::PaymentSystems{osmptest::QiwiEntry()})));
        LogBounds::SetUp();
        ASSERT_TRUE(testenv::Eventually([&] { return Written().find("Payment settings updated") != std::string::npos; },
                                        10s))
            << Written();
    }
    // What the program has logged so far.
    virtual std::string Written() = 0;

    // The value as a login name and as an agent's account.
    void SendAsLoginAndAccount(const std::string& raw) {
        Send("POST", "/customer_api/login", "{\"login\":" + json::Quote(raw) + ",\"password\":\"x\"}");
        Send("GET", "/customer_api/callbacks/osmp/qiwi?command=check&txn_id=1&sum=1&account=" + http::QueryEscape(raw));
    }
};

// The program logging text lines to standard output.
class ConsoleLog : public AgentLog {
protected:
    std::string LogPath() override { return "console"; }
    std::string Written() override { return console_ += portal_->Stdout(); }

    // Ends the program with SIGTERM and returns what it wrote to standard output.
    std::string StopConsole() {
        portal_->Signal(SIGTERM);
        EXPECT_TRUE(portal_->Wait(10s).has_value());
        return console_ + portal_->Stdout();
    }

    std::string console_;
};

// The program logging JSON lines to its file.
class FileLog : public AgentLog {
protected:
    std::string Written() override { return ReadFile(dir_ + "customer_portal.log"); }
};

// Whether the line is one whole line of the text form: well-formed UTF-8,
// its time, its level and a quoted message in which a quote or a backslash
// stands only escaped and no control character (C0, DEL, a C1 control in
// UTF-8) and no line or paragraph separator stands at all.
bool IsTextLine(const std::string& line) {
    static const std::regex head("time=\"[-0-9T:+Z]+\" level=(debug|info|warning|error|fatal) msg=\"");
    if (!text::IsUtf8(line)) return false;
    std::smatch m;
    if (!std::regex_search(line, m, head, std::regex_constants::match_continuous)) return false;
    for (size_t i = static_cast<size_t>(m.length(0)); i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        const auto next = i + 1 < line.size() ? static_cast<unsigned char>(line[i + 1]) : 0;
        const auto third = i + 2 < line.size() ? static_cast<unsigned char>(line[i + 2]) : 0;
        if (c < 0x20 || c == 0x7f || (c == 0xc2 && next >= 0x80 && next <= 0x9f)) return false;
        if (c == 0xe2 && next == 0x80 && (third == 0xa8 || third == 0xa9)) return false;
        if (c == '\\') {
            ++i;
        } else if (c == '"') {
            return i + 1 == line.size();
        }
    }
    return false;
}

// A login name, an agent's query value and a request path carrying control
// bytes or line separators reach the console escaped: every line stays one
// line of the text form, whether a terminal shows it or a tool splits it at
// CR, NEL, U+2028 or U+2029 too, and no escape sequence reaches the
// terminal. Names in plain UTF-8 stay as they are.
TEST_F(ConsoleLog, ClientControlBytesNeitherForgeNorHideALine) {
    const std::string forged = "time=2030-01-01T00:00:00+00:00 level=error msg=FORGED-by-a-client";
    struct Case {
        std::string raw;     // what the client sends
        std::string logged;  // how the message shows it
    };
    std::vector<Case> cases = {
        {"red0\r" + forged, "red0\\r" + forged},
        {"esc\x1b[2K\x1b[1Ahid", "esc\\u001b[2K\\u001b[1Ahid"},
        {"vt\x0b" "ff\x0c" "bel\x07" "del\x7f" "end", "vt\\u000bff\\fbel\\u0007del\\u007fend"},
        {std::string("nul\0end", 7), "nul\\u0000end"},
        {"c1\xc2\x9b" "31m\xc2\x85" "next", "c1\\u009b31m\\u0085next"},
        {"nl\nlf", "nl\\nlf"},
        {"\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd\xc2\xa0\xc3\xa9", "\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd\xc2\xa0\xc3\xa9"},
    };
    for (const LineBreakCase& c : LineBreakCases()) cases.push_back({c.raw, c.logged});
    for (const Case& c : cases) SendAsLoginAndAccount(c.raw);
    // A path with raw separators, which no route serves.
    SendRawTarget("/customer_api/nowhere/ls\xe2\x80\xa8ps\xe2\x80\xa9nel\xc2\x85" "end");
    // Bytes that are no part of UTF-8 (a lone NEL or CSI byte, a cut
    // sequence), in a path and in an agent's query value before a forged
    // line: shown as \xXX, never raw.
    SendRawTarget("/customer_api/nowhere/lone\x85" "cut\xe2\x80" "csi\x9b" "end");
    Send("GET", "/customer_api/callbacks/osmp/qiwi?command=check&txn_id=1&sum=1&account=" +
                    http::QueryEscape("nel\x85" + forged));
    const std::string console = StopConsole();

    for (const std::string& line : SplitLines(console)) EXPECT_TRUE(IsTextLine(line)) << line;
    EXPECT_EQ(console.back(), '\n');
    EXPECT_NE(console.find("url: /customer_api/nowhere/ls\\u2028ps\\u2029nel\\u0085end\"\n"), std::string::npos)
        << console;
    EXPECT_NE(console.find("url: /customer_api/nowhere/lone\\x85cut\\xe2\\x80csi\\x9bend\"\n"), std::string::npos)
        << console;
    EXPECT_NE(console.find(" msg=\"Param is not number: 'nel\\x85" + forged + "'\"\n"), std::string::npos) << console;
    for (const Case& c : cases) {
        EXPECT_NE(console.find(" msg=\"Login failure, user not found: " + c.logged + ", ip: 127.0.0.1:"),
                  std::string::npos)
            << c.logged << "\n" << console;
        EXPECT_NE(console.find(" msg=\"Param is not number: '" + c.logged + "'\"\n"), std::string::npos)
            << c.logged << "\n" << console;
    }
}

// The same values in the JSON lines of the log file: whichever way a tool
// splits the file into lines, each line is one whole JSON object of the
// program's own, and the values stand escaped inside their messages.
TEST_F(FileLog, ClientLineBreaksStayInsideTheirJsonLine) {
    const std::vector<LineBreakCase> cases = LineBreakCases();
    for (const LineBreakCase& c : cases) SendAsLoginAndAccount(c.raw);
    SendRawTarget("/customer_api/nowhere/ls\xe2\x80\xa8ps\xe2\x80\xa9nel\xc2\x85" "end");
    const std::string log = Stop();

    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), '\n');
    for (const std::string& line : SplitLines(log)) {
        json::Value v;
        ASSERT_TRUE(json::Unmarshal(line, v, json::Mode::Strict)) << line;
        ASSERT_EQ(v.kind, json::Value::Kind::Object) << line;
        for (const char* key : {"level", "msg", "time"}) {
            const json::Value* m = v.Find(key);
            ASSERT_TRUE(m != nullptr && m->kind == json::Value::Kind::String) << key << " in " << line;
        }
        EXPECT_NE(v.Find("msg")->string.rfind("FORGED", 0), 0u) << line;
    }
    for (const LineBreakCase& c : cases) {
        EXPECT_NE(log.find("\"msg\":\"Login failure, user not found: " + c.logged + ", ip: 127.0.0.1:"),
                  std::string::npos)
            << c.logged << "\n" << log;
        EXPECT_NE(log.find("\"msg\":\"Param is not number: '" + c.logged + "'\""), std::string::npos)
            << c.logged << "\n" << log;
    }
    EXPECT_NE(log.find("url: /customer_api/nowhere/ls\\u2028ps\\u2029nel\\u0085end\""), std::string::npos) << log;
}

}  // namespace
