// The real program seen from outside: its memory under requests at their
// body limit, read from /proc, and its graceful stop on SIGTERM under load.

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "text/md5.hpp"
#include "dictionary/payment_system.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/osmp_fixture.hpp"
#include "fakes/osmp_routes.hpp"
#include "fakes/portal_process.hpp"
#include "fakes/process.hpp"
#include "fakes/raw_client.hpp"
#include "fakes/test_db.hpp"
#include "fakes/test_env.hpp"
#include "http/client.hpp"
#include "http/router.hpp"
#include "json/json.hpp"

namespace {

using namespace std::chrono_literals;
using fakes::FakeServer;

// Both paths serve two purposes: they script the fake core's answers and they count what reached
// it. The number of requests recorded at kPayments is the number of credits the program has sent,
// which the tests compare with the number of payments made.
constexpr const char* kPayments = "/api/tariffing/payments";
constexpr const char* kSettings = "/api/settings/payment_systems";

// A value of the kB lines of /proc/PID/status, in bytes.
long long StatusBytes(int pid, const std::string& key) {
    // Scans for the line that starts with the key and a colon, so a longer key with the same
    // beginning doesn't match. std::stoll skips the padding and stops at the unit: "VmHWM:   2048
    // kB" gives 2048 * 1024 = 2097152.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + ":", 0) == 0) return std::stoll(line.substr(key.size() + 1)) * 1024;
    // Reached when no line has the key, and also when the file could not be opened, since the
    // first getline then fails at once.
    return -1;
}

constexpr long long kMiB = 1 << 20;

// Sets the peak resident set back to the present one.
void ResetPeak(int pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// The program against a scratch database and a fake core that serves the
// QIWI entry (or the entries given); the core's credits answer after
// credit_delay.
class PortalProcess : public ::testing::Test {
protected:
    // Brings up the database rows, the fake core, the configuration and then the program, in that
    // order, and returns once the program has logged that it holds the payment settings. It
    // returns void because the ASSERT macros inside need that.
    void Start(const std::string& name, const std::string& extra_config, std::chrono::milliseconds credit_delay,
               const core::PaymentSystems& entries = {osmptest::QiwiEntry()}) {
        tdb.Exec(osmptest::kAgentDataSql);
        // Both answers are scripted before the program is launched, because it asks for the
        // settings on its own soon after the start.
        core.Script("GET", kSettings, {200, json::Encode(entries), {}});
        // The delay keeps a credit open at the core for that long. The SIGTERM test passes 1000 ms
        // so that payments are still in flight when the signal goes out.
        core.Script("POST", kPayments, {200, "{}", {}, credit_delay});
        dir = testenv::ScratchDir(name);
        port = testenv::FreePort();
        // extra_config is raw configuration text put after the base and database parts, so each
        // setting in it brings its own newline, as in "db_max_open=2\n".
        std::string cfg = testenv::WriteConfig(
            dir, testenv::BaseConfig(core.Port(), port, dir) + testenv::DbConfig(tdb) + extra_config);
        process = std::make_unique<testenv::Process>(testenv::PortalBinary(), std::vector<std::string>{"-c", cfg},
                                                     std::map<std::string, std::string>{});
        ASSERT_TRUE(testenv::WaitForPort(port, 15s)) << process->Stderr();
        ASSERT_TRUE(core.WaitForRequests(1, 10s));
        // The core has been asked for the settings; the server has taken them
        // once it says so (a busy machine may answer a first request before).
        const auto until = std::chrono::steady_clock::now() + 10s;
        // The log is read anew on each turn and matched against the literal JSON text. If the
        // program's message is reworded, each Start waits out the full 10 s before the test goes
        // on.
        while (Log().find("\"msg\":\"Payment settings updated\"") == std::string::npos &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
    }

    // Builds a fresh request on each call and only reads port, which no longer changes after
    // Start, so the tests call it from many threads at once.
    http::ClientResult Call(const std::string& method, const std::string& path, std::string body = "") {
        http::ClientRequest req;
        req.method = method;
        req.url = "http://127.0.0.1:" + std::to_string(port) + path;
        // Taken before the move below, as the content of body can't be relied on afterwards.
        req.has_body = !body.empty();
        req.body = std::move(body);
        return http::Do(req);
    }

    std::string Log() { return testenv::ReadFile(dir + "customer_portal.log"); }

    // Members are destroyed in reverse order, so process goes first, before the fake core and the
    // database that the program talks to. Keep process last when adding members.
    testenv::TestDatabase tdb;
    FakeServer core;
    // Joined to file names with no separator, as in Log(), so the value has to end with a slash.
    std::string dir;
    unsigned short port = 0;
    std::unique_ptr<testenv::Process> process;
};

// Measures growth of the peak resident set: ResetPeak lowers the peak to present use, VmHWM read
// right after is the baseline, and VmHWM read after the requests holds the highest point between.
// The kernel keeps that peak, so reading it after the memory was released loses nothing.
TEST_F(PortalProcess, MemoryStaysBoundedForBodiesAtTheirLimit) {
    Start("memory", "", 0ms);
    const int pid = process->Pid();
    // Warm: the worker threads, the database connections, the route table.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(Call("GET", "/customer_api/is_logged").ok);
    // The answers are not looked at; these calls only make the program do its first-time
    // allocations before the baseline is taken, so they don't count as growth.
    for (int i = 0; i < 5; ++i) Call("GET", "/customer_api/callbacks/osmp/qiwi?command=check&account=101&txn_id=1&sum=1");

    // Bodies of exactly the limit that each route decodes whole.
    std::string json = "{\"login\":\"";
    // The 2 leaves room for the closing quote and brace. The opening text is 10 characters, so 10
    // + (limit - 12) + 2 is exactly the limit; one byte more would test the refusal instead.
    json += std::string(http::kSmallBodyLimit - json.size() - 2, 'x') + "\"}";
    std::string soap = "<?xml version=\"1.0\"?><e><b>";
    // Same sum with 8 for the two closing tags, 4 characters each. Changing the tags means
    // changing this number, which the size assertion in the loop checks.
    soap += std::string(http::kSmallBodyLimit - soap.size() - 8, 'x') + "</b></e>";
    struct Case {
        const char* name;
        std::string path;
        const std::string* body;
    };
    // The cases point at json and soap instead of copying them, so both strings must outlive this
    // vector.
    const std::vector<Case> cases = {
        {"log-in, a JSON document", "/customer_api/login", &json},
        {"SOAP member, one long text", "/customer_api/callbacks/osmp/payme", &soap},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.body->size(), http::kSmallBodyLimit);
        ResetPeak(pid);
        const long long before = StatusBytes(pid, "VmHWM");
        auto one = Call("POST", c.path, *c.body);
        ASSERT_TRUE(one.ok) << one.error;
        // A client error is a fine answer here, since the test is about memory and not about a
        // valid log-in or payment; only a server error fails.
        EXPECT_LT(one.response.status, 500);
        const long long after_one = StatusBytes(pid, "VmHWM");
        EXPECT_LE(after_one - before, 64 * kMiB) << "peak " << after_one / kMiB << " MiB";
        // Only the peak is reset; the baseline stays the one from before the single request. The
        // bound for the forty therefore also covers whatever the first request left behind: 512
        // MiB over 40 requests is about 12.8 MiB each.
        ResetPeak(pid);

        // The tasks hold references to c and the body, so they have to finish within this turn of
        // the loop; the get() calls below see to that.
        std::vector<std::future<http::ClientResult>> calls;
        for (int i = 0; i < 40; ++i)
            calls.push_back(std::async(std::launch::async, [&] { return Call("POST", c.path, *c.body); }));
        for (auto& f : calls) {
            auto r = f.get();
            EXPECT_TRUE(r.ok) << r.error;
        }
        const long long after_forty = StatusBytes(pid, "VmHWM");
        EXPECT_LE(after_forty - before, 512 * kMiB) << "peak " << after_forty / kMiB << " MiB";
    }

    // A body above the limit is refused from its declared length and never held.
    ResetPeak(pid);
    // A new baseline, so that memory kept from the two cases above isn't charged to the refused
    // body.
    const long long before = StatusBytes(pid, "VmHWM");
    fakes::RawClient big(port);
    // 31457280 is 30 * 1048576, the same 30 MiB that the loop below sends in chunks of 1 MiB.
    ASSERT_TRUE(big.Send("POST /customer_api/login HTTP/1.1\r\nHost: x\r\nContent-Length: 31457280\r\n\r\n"));
    std::string chunk(1 << 20, '[');
    // A failed Send ends the loop quietly: the server may refuse and close before the whole body
    // is sent, which is the behaviour wanted here. What counts is the answer read next.
    for (int i = 0; i < 30 && big.Send(chunk); ++i) {
    }
    auto refused = big.Read();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 413);
    // 16 MiB is well below the 30 MiB declared, so a program that held the whole body would go
    // over it.
    EXPECT_LE(StatusBytes(pid, "VmHWM") - before, 16 * kMiB);
    EXPECT_TRUE(process->Running());
}

// The times depend on each other. Even if the six credits of 1 s run one after another they take
// about 6 s, within the grace of 20 s, and the wait for the exit is 25 s, longer than the grace.
// Raising the delay or the number of payments has to keep that order.
TEST_F(PortalProcess, SigtermAnswersEveryRequestInFlightAndExitsWithZero) {
    Start("sigterm", "shutdown_grace_seconds=20\n", 1000ms);
    constexpr int kPays = 6;

    // One full exchange first, so that at the signal this is an open connection with no request
    // pending, unlike those of the payments.
    fakes::RawClient idle(port);
    ASSERT_TRUE(idle.Send(fakes::RawGet("/customer_api/is_logged")));
    ASSERT_TRUE(idle.Read());

    std::vector<std::future<http::ClientResult>> pays;
    // Each payment has its own txn_id, T-0 to T-5, so they are six separate payments and six
    // credits are expected.
    for (int i = 0; i < kPays; ++i)
        pays.push_back(std::async(std::launch::async, [this, i] {
            return Call("GET", "/customer_api/callbacks/osmp/qiwi?command=pay&account=101&sum=10&txn_id=T-" +
                                   std::to_string(i));
        }));
    // Every payment has reached the server, and a credit the core (which
    // answers each only after a while); payments may wait for one another.
    auto credits = [&] { return core.Requests(kPayments).size(); };
    // Counts the payment requests the program has logged. Moving one character past each match is
    // enough to find the next one.
    auto arrived = [&] {
        std::string log = Log();
        size_t n = 0;
        for (size_t at = 0; (at = log.find("url: /customer_api/callbacks/osmp/qiwi?command=pay", at)) != std::string::npos;
             ++at)
            ++n;
        return n;
    };
    // Waits up to about 5 s for both conditions. Without all six arrived, the signal could come
    // before some were accepted, and they would be refused rather than finished; without a credit
    // at the core, nothing would be known to be under way there.
    for (int i = 0; i < 500 && (arrived() < size_t{kPays} || credits() == 0); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(arrived(), size_t{kPays}) << Log();
    ASSERT_GT(credits(), 0u);

    process->Signal(SIGTERM);
    EXPECT_TRUE(idle.ClosedWithin(3s));  // an idle keep-alive connection is closed at once
    bool refused = false;
    // The listener may take a moment to close after the signal, so new connections are tried for
    // about 2 s until one fails.
    for (int i = 0; i < 100 && !refused; ++i) {
        fakes::RawClient late(port);
        refused = !late.Connected();
        if (!refused) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(refused) << "the listener still accepts";

    for (auto& f : pays) {
        auto r = f.get();
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_NE(r.response.body.find("<result>0</result>"), std::string::npos) << r.response.body;
    }
    // Called after every payment is answered, so that the exit code tells of a stop that had
    // nothing left to do.
    auto code = process->Wait(25s);
    ASSERT_TRUE(code.has_value()) << "still running";
    EXPECT_EQ(*code, 0) << process->Stderr();

    // Read again after the exit, so that the last line the program writes is in it.
    std::string log = Log();
    size_t stopping = log.find("{\"level\":\"info\",\"msg\":\"Shutting down\"");
    size_t stopped = log.find("{\"level\":\"info\",\"msg\":\"Stopped\"");
    ASSERT_NE(stopping, std::string::npos) << log;
    ASSERT_NE(stopped, std::string::npos) << log;
    EXPECT_LT(stopping, stopped);
    EXPECT_EQ(credits(), size_t{kPays});  // nothing sent twice
    auto rows = tdb.Query("SELECT COUNT(*) AS n FROM payment_orders WHERE state = 1");
    EXPECT_EQ(rows[0]["n"], std::to_string(kPays));
}

}  // namespace

// Account checks run on the I/O threads and wait for the database without
// blocking them: many at once over a pool of two connections each get the
// answer of their own account, while payments share the pool.
TEST_F(PortalProcess, AccountChecksAtOnceOverTwoConnections) {
    Start("checks", "db_max_open=2\n", 0ms);
    struct Case {
        std::string account, reply;
    };
    std::vector<std::future<std::pair<std::string, std::string>>> calls;
    for (int i = 0; i < 60; ++i) {
        const std::string txn = "C-" + std::to_string(i);
        // Twenty checks of each kind: i = 0 asks for 101, i = 1 for the missing 999, i = 2 for
        // 102, and so on. The transaction id is part of the expected reply, so an answer that went
        // to another request shows even when both ask for the same account.
        const Case c = i % 3 == 0   ? Case{"101", osmptest::CheckXml("0", "ok", txn)}
                       : i % 3 == 1 ? Case{"999", osmptest::CheckXml("2", "User not found", txn)}
                                    : Case{"102", osmptest::CheckXml("0", "ok", txn)};
        calls.push_back(std::async(std::launch::async, [this, c, txn] {
            auto r = Call("GET", "/customer_api/callbacks/osmp/qiwi?command=check&account=" + c.account +
                                     "&txn_id=" + txn + "&sum=1");
            // On a failed call the error text takes the place of the body, so the comparison fails
            // and prints the reason.
            return std::make_pair(r.ok ? r.response.body : r.error, c.reply);
        }));
    }
    std::vector<std::future<http::ClientResult>> pays;
    for (int i = 0; i < 4; ++i)
        pays.push_back(std::async(std::launch::async, [this, i] {
            return Call("GET", "/customer_api/callbacks/osmp/qiwi?command=pay&account=101&sum=10&txn_id=P-" +
                                   std::to_string(i));
        }));
    for (auto& f : calls) {
        auto [got, want] = f.get();
        EXPECT_EQ(got, want);
    }
    for (auto& f : pays) {
        auto r = f.get();
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_NE(r.response.body.find("<result>0</result>"), std::string::npos) << r.response.body;
    }
    EXPECT_EQ(core.Requests(kPayments).size(), 4u);
    std::string log = Log();
    // Any log line with the word "fiber" fails the test, so a harmless new message with that word
    // would break it as well.
    EXPECT_EQ(log.find("fiber"), std::string::npos) << log;
    EXPECT_EQ(log.find("Internal error"), std::string::npos) << log;
}

namespace {

// The agent routes whose account checks run on the loop besides the QIWI
// family: for each, a check of a customer found and of one missing with the
// exact replies, and a payment.
struct AgentRoute {
    // found, missing and pay are query strings without the question mark; the two replies are
    // compared whole, so spacing and empty elements count.
    std::string name, path;
    core::PaymentSystem entry;
    std::string found, foundReply, missing, missingReply, pay;
};

std::vector<AgentRoute> AgentRoutesWithChecksOnLoop() {
    using osmptest::AgentEntry;
    using osmptest::CheckXml;
    const std::string utf8 = osmptest::kUtf8Declaration;
    const std::string cp1251 = "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n";
    const osmptest::Items creds = {{"Login", "agent"}, {"Password", "s3cret"}};
    auto resultXml = [&](const std::string& result, const std::string& comment) {
        return utf8 + "<response><result>" + result + "</result><comment>" + comment + "</comment></response>";
    };
    auto sberV3Xml = [&](const std::string& code, const std::string& message, const std::string& fio,
                         const std::string& balance) {
        return cp1251 + "<response><CODE>" + code + "</CODE><MESSAGE>" + message + "</MESSAGE><FIO>" + fio +
               "</FIO><ADDRESS></ADDRESS><ACCOUNT_BALANCE>" + balance + "</ACCOUNT_BALANCE></response>";
    };
    auto balanceXml = [&](const std::string& result, const std::string& comment, const std::string& balance,
                          const std::string& sum, const std::string& txn) {
        return utf8 + "<response><result>" + result + "</result><comment>" + comment + "</comment><balance>" +
               balance + "</balance><sum>" + sum + "</sum><osmp_txn_id>" + txn + "</osmp_txn_id></response>";
    };
    auto codeXml = [&](const std::string& code, const std::string& message) {
        return utf8 + "<response><code>" + code + "</code><message>" + message + "</message></response>";
    };
    auto rncbXml = [&](const std::string& error, const std::string& comments, const std::string& balance,
                       const std::string& fio) {
        return utf8 + "<CHECKRESPONSE><ERROR>" + error + "</ERROR><COMMENTS>" + comments + "</COMMENTS><BALANCE>" +
               balance + "</BALANCE><FIO>" + fio + "</FIO></CHECKRESPONSE>";
    };
    // D stands where the program writes a date; the test replaces the real date with the same
    // letter before comparing.
    auto cbtjXml = [&](const std::string& code, const std::string& message, const std::string& info) {
        return utf8 + "<response><code>" + code + "</code><action>Check balance</action><date>D</date><message>" +
               message + "</message><info>" + info + "</info></response>";
    };
    const std::string kassaFound = "status=0";
    const std::string kassaMissing = "status=-1&message=Пользователь не найден";
    // These four routes share queries and replies and differ only in name and path. The log-in and
    // password in the queries must match creds, which go into the entry.
    auto kassa = [&](const std::string& name, const std::string& path) {
        return AgentRoute{name,
                          path,
                          AgentEntry(name, creds),
                          "uact=get_info&duser=agent&dpass=s3cret&cid=101",
                          kassaFound,
                          "uact=get_info&duser=agent&dpass=s3cret&cid=999",
                          kassaMissing,
                          "uact=payment&duser=agent&dpass=s3cret&cid=101&sum=10&trans=P&term=1"};
    };
    // Every payment uses account 101, id P and a sum of 10, so payments are told apart by their
    // payment system alone. Formats differ by protocol: a balance of ten is "10", "10.00" or
    // "1E+01". In the last row the signed text is log-in, password, account for a check, but
    // log-in, id, account, password for a payment.
    return {
        {"FSG", "fsg", AgentEntry("FSG"), "command=check&account=101&txn_id=F1", CheckXml("0", "ok", "F1"),
         "command=check&account=999&txn_id=F2", CheckXml("5", "User not found"),
         "command=pay&account=101&txn_id=P&sum=10"},
        {"Sberbank v2", "sberbank", AgentEntry("SberbankV2"), "command=check&account=101", resultXml("0", "ok"),
         "command=check&account=999", resultXml("2", "User not found"), "command=pay&account=101&txn_id=P&sum=10"},
        {"Sberbank v1B", "sberbankv1b", AgentEntry("SberbankV1B"), "command=check&account=101", resultXml("0", "ok"),
         "command=check&account=999", resultXml("2", "User not found"), "command=pay&account=101&txn_id=P&sum=10"},
        {"Sberbank v3", "sberbankv3", AgentEntry("SberbankV3"), "ACTION=check&ACCOUNT=101",
         sberV3Xml("0", "OK", "Ivanov I.", "10"), "ACTION=check&ACCOUNT=999", sberV3Xml("3", "User not found", "", "0"),
         "ACTION=payment&ACCOUNT=101&PAY_ID=P&PAY_DATE=d&AMOUNT=10"},
        {"ExpressPay", "expresspay", AgentEntry("ExpressPay"), "command=check&account=101&txn_id=E1&sum=5",
         balanceXml("0", "ok", "10.00", "5", "E1"), "command=check&account=999&txn_id=E2&sum=5",
         balanceXml("5", "User not found", "", "", ""), "command=pay&account=101&txn_id=P&sum=10"},
        {"MKB v2.1", "mkbv2_1", AgentEntry("MKBv2.1"), "command=check&account=101&txn_id=M1",
         CheckXml("0", "ok", "M1"), "command=check&account=999&txn_id=M2",
         CheckXml("2", "User not found"), "command=pay&account=101&txn_id=P&sum=10"},
        kassa("KassiraNet", "kassiranet"),
        kassa("PSCB", "pscb"),
        kassa("PSCB EC", "pscbec"),
        kassa("Unikassa", "unikassa"),
        {"Cyberplat", "cyberplat", AgentEntry("Cyberplat"), "action=check&number=101", codeXml("0", "ok"),
         "action=check&number=999", codeXml("2", "Account with ID: 999, not found"),
         "action=payment&number=101&amount=10&receipt=P"},
        {"RNCB", "rncb", AgentEntry("RNCB"), "QueryType=check&Account=101",
         rncbXml("0", "Success", "10.00", "Ivanov I."), "QueryType=check&Account=999",
         rncbXml("1", "User not found", "", ""), "QueryType=pay&Account=101&Payment_id=P&Summa=10&Exec_date=1000"},
        {"Commerzbank Tajikistan", "commerzbanktajikistan", AgentEntry("CommerzbankTajikistan", creds),
         "action=5&number=101&sign=" + text::GetMD5Hash("agents3cret101"),
         cbtjXml("0", "Operation successful", "1E+01"),
         "action=5&number=999&sign=" + text::GetMD5Hash("agents3cret999"),
         cbtjXml("3", "Account with ID: 999, not found", ""),
         "action=1&number=101&tranid=P&amount=10&sign=" + text::GetMD5Hash("agentP101s3cret")},
    };
}

}  // namespace

// The account checks of the other agent protocols run on the loop too: many
// at once, over a pool of two database connections, each route's check gets
// the answer of its own protocol and account, while each route's payment,
// sent twice at once on the workers, is credited once.
TEST_F(PortalProcess, AgentChecksOfEveryProtocolAtOnceOverTwoConnections) {
    // The tasks below keep references to these elements, so the vector must stay unchanged and
    // outlive the futures, which are declared after it.
    const std::vector<AgentRoute> routes = AgentRoutesWithChecksOnLoop();
    core::PaymentSystems entries;
    for (const auto& r : routes) entries.push_back(r.entry);
    Start("agent-checks", "db_max_open=2\n", 0ms, entries);

    const std::regex date("<date>[^<]*</date>");
    auto get = [this, &date](const AgentRoute& r, const std::string& query) {
        auto res = Call("GET", "/customer_api/callbacks/osmp/" + r.path + "?" + query);
        return res.ok ? std::regex_replace(res.response.body, date, "<date>D</date>") : res.error;
    };
    struct Expected {
        std::string route, query, reply;
    };
    std::vector<std::future<std::pair<std::string, Expected>>> checks;
    // Four rounds over 13 routes with a found and a missing customer make 104 checks.
    for (int round = 0; round < 4; ++round)
        for (const auto& r : routes)
            for (bool found : {true, false}) {
                const Expected want{r.name, found ? r.found : r.missing, found ? r.foundReply : r.missingReply};
                checks.push_back(std::async(std::launch::async, [&get, &r, want] {
                    return std::make_pair(get(r, want.query), want);
                }));
            }
    std::vector<std::future<std::string>> pays;
    // Both copies of a payment carry the same id, so 26 requests should lead to 13 credits.
    for (const auto& r : routes)
        for (int i = 0; i < 2; ++i)
            pays.push_back(std::async(std::launch::async, [&get, &r] { return get(r, r.pay); }));

    for (auto& f : checks) {
        auto [got, want] = f.get();
        EXPECT_EQ(got, want.reply) << want.route << " " << want.query;
    }
    // The replies aren't compared; get() is here to wait until both copies are done before credits
    // and rows are counted.
    for (auto& f : pays) f.get();
    EXPECT_EQ(core.Requests(kPayments).size(), routes.size());
    // The total alone could hide one route credited twice and another not at all. As many groups
    // as routes, with one row in each, rules that out.
    auto rows = tdb.Query("SELECT payment_system_name AS name, COUNT(*) AS n FROM payment_orders "
                          "WHERE state = 1 GROUP BY payment_system_name");
    EXPECT_EQ(rows.size(), routes.size());
    for (auto& row : rows) EXPECT_EQ(row["n"], "1") << *row["name"];
    std::string log = Log();
    EXPECT_EQ(log.find("fiber"), std::string::npos) << log;
    EXPECT_EQ(log.find("Internal error"), std::string::npos) << log;
}
