// What requests can put into the log of the real program: values cut to a
// bounded length with their full length named, credentials hidden whatever
// the shape of the body, and every line on disk once SIGTERM has ended it.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "fakes/fake_server.hpp"
#include "fakes/process.hpp"
#include "fakes/test_db.hpp"
#include "fakes/test_env.hpp"
#include "http/client.hpp"
#include "http/redact.hpp"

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
        std::string config = "api_ip=127.0.0.1\napi_port=" + std::to_string(port_) + "\nlog_file_path=" + dir_ +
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

}  // namespace
