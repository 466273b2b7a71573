// The agent servers: listeners opened per port from payment-system lists,
// routing by entry name, restarts that let payments in progress finish, TLS
// with PKCS#1 keys and pass phrases, client certificates, and the TLS 1.2
// cipher suites offered.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "core/client.hpp"
#include "core/settings.hpp"
#include "fakes/db_handle.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/osmp_fixture.hpp"
#include "fakes/portal_process.hpp"
#include "fakes/process.hpp"
#include "fakes/settings.hpp"
#include "fakes/test_db.hpp"
#include "fakes/test_env.hpp"
#include "fakes/test_ledger.hpp"
#include "http/client.hpp"
#include "http/router.hpp"
#include "agents/osmp_server/server.hpp"

namespace {

using fakes::FakeServer;
using logging::Level;
using osmptest::Entry;
using osmptest::Items;
using osmptest::QiwiEntry;
using namespace std::chrono_literals;

constexpr const char* kPayments = "/api/tariffing/payments";
constexpr const char* kQiwiPath = "/customer_api/callbacks/osmp/qiwi";
// Carries osmp_txn_id 1, so it fits only checks sent with txn_id=1, as Check and the hand-built
// check requests below send it.
const std::string kCheckOk =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<response><result>0</result><comment>ok</comment><osmp_txn_id>1</osmp_txn_id></response>";

// The extra TLS files (tests/scripts/make_agent_certs.sh) beside those of MakeTestCerts.
struct AgentCerts {
    // These are file paths, not the contents of the keys and certificates.
    std::string pkcs1, des, des3, foreignClientCert, foreignClientKey;
};
const AgentCerts& MakeAgentCerts() {
    // A function-local static, so the script runs once per process however many tests ask. If it
    // throws, the static stays uninitialised and the next caller runs the script again.
    static const AgentCerts certs = [] {
        // The base certificates must exist first: the script is handed their directory as its
        // second argument and writes into a subdirectory of it.
        const auto& base = fakes::MakeTestCerts();
        const std::string dir = base.dir + "/agent-v1";
        const std::string cmd = "bash '" + testenv::SourceDir() + "/tests/scripts/make_agent_certs.sh' '" + dir +
                                "' '" + base.dir + "'";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make_agent_certs.sh failed");
        // Filled by position, so the order here must follow the order of the fields in AgentCerts.
        return AgentCerts{dir + "/server-pkcs1.key", dir + "/server-des.key", dir + "/server-des3.key",
                          dir + "/foreign-client.crt", dir + "/foreign-client.key"};
    }();
    return certs;
}

// A TLS handshake with 127.0.0.1:port by a client that offers only the given
// TLS 1.2 suites (or, with tls13, only TLS 1.3), then a QIWI check over it.
struct TlsHello {
    bool offered = false;  // the client could offer the suites at all
    bool handshake = false;
    std::string cipher;   // negotiated
    std::string version;  // negotiated
    std::string reply;    // the whole HTTP reply to the check
};
// Failures are reported through the fields rather than by an exception: offered stays false if the
// local library rejects the suite list, and handshake stays false if connecting or negotiating
// fails.
TlsHello HelloWith(unsigned short port, const std::string& ciphers, bool tls13) {
    TlsHello out;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return out;
    const int version = tls13 ? TLS1_3_VERSION : TLS1_2_VERSION;
    // Minimum and maximum are the same version, so the client can neither fall back nor move up,
    // and the result speaks for that one version.
    SSL_CTX_set_min_proto_version(ctx, version);
    SSL_CTX_set_max_proto_version(ctx, version);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);  // only the suites are tested here
    // Security level 0, so that the client really offers every suite it is given.
    out.offered = tls13 || SSL_CTX_set_cipher_list(ctx, (ciphers + ":@SECLEVEL=0").c_str()) == 1;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Ten seconds for each read or write, so a server that accepts and then stays silent fails the
    // test instead of hanging it.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    SSL* ssl = SSL_new(ctx);
    // The chain stops at the first step that fails and skips the request. The suites are tested
    // first, so nothing is connected when the client could not offer them.
    if (out.offered && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ssl &&
        SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1) {
        out.handshake = true;
        out.cipher = SSL_get_cipher_name(ssl);
        out.version = SSL_get_version(ssl);
        // "Connection: close" makes the server end the stream after its reply, which is what ends
        // the read loop below.
        const std::string request = "GET " + std::string(kQiwiPath) +
                                    "?command=check&account=101&txn_id=1&sum=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    "Connection: close\r\n\r\n";
        SSL_write(ssl, request.data(), static_cast<int>(request.size()));
        char buf[4096];
        // SSL_read returns zero or less on a clean end, an error or a timeout; what had arrived by
        // then stays in reply.
        for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) out.reply.append(buf, static_cast<size_t>(n));
    }
    // SSL_set_fd does not hand over ownership of the socket, so freeing the session leaves it open
    // and it is closed separately.
    if (ssl) SSL_free(ssl);
    ::close(fd);
    SSL_CTX_free(ctx);
    ERR_clear_error();  // a refused handshake leaves its errors on this thread
    return out;
}

// A QIWI entry served on a port of its own.
core::PaymentSystem AgentQiwi(int64_t id, unsigned short port, Items extra = {}) {
    // Starts from the shared QIWI entry, then gives it an id of its own and the items that make an
    // agent server open a port for it.
    core::PaymentSystem ps = QiwiEntry();
    ps.ID = id;
    // Both loopback addresses are allowed, so the tests' own client passes the peer list. The
    // caller's items follow these, so they add to the defaults rather than replace them.
    Items items = {{"OSMPFLAG", "1"}, {"Port", std::to_string(port)}, {"Allowed peer addresses", "127.0.0.1 ::1"}};
    items.insert(items.end(), extra.begin(), extra.end());
    // Item ids are the entry's id times 100 plus the number of items already there: an entry 7
    // holding six items gets 706 next. They stay distinct between entries as long as each has
    // fewer than 100 items. The value goes in before the name, the reverse of the pairs in Items.
    for (const auto& [n, v] : items) ps.Data.push_back({id * 100 + static_cast<int64_t>(ps.Data.size()), id, v, n, ""});
    return ps;
}

// Apply is the centre of these tests: it installs a list, the agent servers open or close ports to
// suit, and the requests then sent to those ports use the test database and the fake core. Ports
// open in the background, so tests wait with WaitForPort, or poll the log, before they judge the
// result.
class OsmpServer : public ::testing::Test {
protected:
    void SetUp() override {
        // The main listener's port. WhichEntriesGetAPort relies on this value: an entry that asks
        // for 18080 gets no port of its own.
        testenv::SetSetting("api_port", "18080");
        tdb.Exec(osmptest::kAgentDataSql);
        core::SetBaseAddress("127.0.0.1", std::to_string(core.Port()));
        // Payments succeed at the core unless a test scripts another answer.
        core.Script("POST", kPayments, {200, "{}", {}});
    }
    void TearDown() override {
        // An empty list leaves no agent port open. This runs before the members are destroyed, so
        // no listener outlives the database and the fake core that its requests use.
        osmp_server::SetNewOSMPSettings(testenv::TestLedger(), {});
        core::SetPaymentSystemsForTests({});
    }

    // What the settings reloader does: the lookups' list, and a copy to the agent servers.
    void Apply(const core::PaymentSystems& list) {
        // The lookups' list goes first, so a request arriving on a port that has just opened
        // already finds its entry there.
        core::SetPaymentSystemsForTests(list);
        osmp_server::SetNewOSMPSettings(testenv::TestLedger(), list);
    }

    // The test CA is given for plain HTTP too, where it plays no part. A request counts as having
    // a body only if the text is not empty.
    static http::ClientResult Call(const std::string& url, const std::string& method = "GET",
                                   const std::string& body = "") {
        http::ClientRequest req;
        req.method = method;
        req.url = url;
        req.body = body;
        req.has_body = !body.empty();
        req.ca_file = fakes::MakeTestCerts().ca_cert;
        return http::Do(req);
    }
    static std::string Url(unsigned short port, const std::string& path, bool tls = false) {
        return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + path;
    }
    static std::string Check(unsigned short port, const std::string& path = kQiwiPath, bool tls = false) {
        auto res = Call(Url(port, path, tls) + "?command=check&account=101&txn_id=1&sum=1");
        // The prefix keeps a failed connection apart from a 200 with an empty body, which some
        // tests expect.
        return res.ok ? res.response.body : "failed: " + res.error;
    }
    // Looks up to 500 times at 10 ms intervals, about five seconds, and returns as soon as the
    // line is there. It needs the exact text; lines that end in a system message are awaited with
    // CountPrefix loops instead.
    bool WaitForLine(Level level, const std::string& text) {
        for (int i = 0; i < 500; ++i) {
            if (log.Has(level, text)) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Members are destroyed in reverse order, so the capture outlives the other three and still
    // records what they log on the way down. The database handle is opened on tdb and must
    // therefore be declared after it.
    osmptest::LogCapture log;
    testenv::TestDatabase tdb;
    std::shared_ptr<db::Database> database = testenv::OpenHandle(tdb);
    FakeServer core;
};

TEST_F(OsmpServer, ASettingsLoadWarnsOnlyOfEntriesThatServeAgents) {
    // As the core gives them: an acquiring Sberbank of group 3 and a second
    // group-0 QIWI, which no agent route reads; the first QIWI, the group-0
    // Sberbank and an entry with a listener of its own, which are read.
    const std::string data = R"("data":[{"name":"Enabled","value":"yes"}])";
    // The entries come in as the core's JSON and through the normal load, so group ids and items
    // are parsed as in a real settings reload.
    core.Script("GET", "/api/settings/payment_systems",
                {200,
                 R"([{"id":10,"group_id":3,"name":"Sberbank",)" + data + R"(},)"
                 R"({"id":11,"group_id":0,"name":"QIWI",)" + data + R"(},)"
                 R"({"id":12,"group_id":0,"name":"QIWI",)" + data + R"(},)"
                 R"({"id":13,"group_id":0,"name":"Sberbank",)" + data + R"(},)"
                 R"({"id":14,"group_id":5,"name":"MyAgent","data":[{"name":"Enabled","value":"yes"},)"
                 R"({"name":"OSMPFLAG","value":"1"}]},)"
                 R"({"id":15,"group_id":0,"name":"FSG","data":[{"name":"Enabled","value":"no"}]}])",
                 {}});
    core::GetPaymentSystems();
    // Without this, an entry lost while parsing would look like an entry that rightly gave no
    // warning.
    ASSERT_EQ(core::GetAllPaymentSystems().size(), 6u);
    // Discards what the load itself logged, so the warnings collected below come from
    // SetNewOSMPSettings alone.
    log.Take();
    osmp_server::SetNewOSMPSettings(testenv::TestLedger(), core::GetAllPaymentSystems());
    std::vector<std::string> warned;
    for (const auto& [level, text] : log.Take())
        if (level == Level::Warn) warned.push_back(text);
    const auto warning = [](const std::string& entry) {
        return "Payment system " + entry + " takes agent requests from any address: 'Allowed peer addresses' is not set";
    };
    // Exact and in list order. Absent are 10, of another group; 12, the second QIWI; and 15, which
    // is disabled. 14 is also of another group but has OSMPFLAG set, so it is named.
    EXPECT_EQ(warned, (std::vector<std::string>{warning("QIWI (id 11)"), warning("Sberbank (id 13)"),
                                                warning("MyAgent (id 14)")}));
}

TEST_F(OsmpServer, WhichEntriesGetAPort) {
    struct Case {
        std::string name;
        Items items;
        bool served;
    };
    // Each condition is met by any item of that name, so a "no" beside a "yes" does not
    // disqualify. Values are compared exactly: "Yes" with a capital counts as disabled. The entry
    // with port 18080 fails because that is the api_port set in SetUp.
    const std::vector<Case> cases = {
        {"agent with a port", {{"Enabled", "yes"}, {"OSMPFLAG", "1"}, {"Port", "9000"}}, true},
        {"any qualifying item counts", {{"Enabled", "no"}, {"Enabled", "yes"}, {"Port", ""}, {"Port", "9000"},
                                        {"OSMPFLAG", "0"}, {"OSMPFLAG", "1"}}, true},
        {"port of the main listener", {{"Enabled", "yes"}, {"OSMPFLAG", "1"}, {"Port", "18080"}}, false},
        {"no port", {{"Enabled", "yes"}, {"OSMPFLAG", "1"}}, false},
        {"not an agent", {{"Enabled", "yes"}, {"OSMPFLAG", "0"}, {"Port", "9000"}}, false},
        {"disabled", {{"Enabled", "Yes"}, {"OSMPFLAG", "1"}, {"Port", "9000"}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(osmp_server::CheckPS(Entry(1, "QIWI", c.items)), c.served) << c.name;
}

TEST_F(OsmpServer, ServesTheProtocolAtItsDefaultPathOrCustomUrl) {
    const unsigned short plain = testenv::FreePort(), custom = testenv::FreePort();
    Apply({AgentQiwi(7, plain), AgentQiwi(8, custom, {{"Custom URL", "/pay/qiwi"}})});
    ASSERT_TRUE(testenv::WaitForPort(plain, 5s));
    ASSERT_TRUE(testenv::WaitForPort(custom, 5s));
    EXPECT_TRUE(log.Has(Level::Info, "Opening additional terminal payments ports"));
    EXPECT_TRUE(log.Has(Level::Info, "Opening additional port: " + std::to_string(plain)));

    EXPECT_EQ(Check(plain), kCheckOk);
    EXPECT_EQ(Check(custom, "/pay/qiwi"), kCheckOk);
    // A custom URL replaces the default path instead of adding to it; the request is still
    // answered, with an empty body.
    EXPECT_EQ(Check(custom), "");  // not under the default path

    // Another method, and an unknown path: an empty 200, logged without credentials.
    auto post = Call(Url(plain, kQiwiPath) + "?dpass=secret&a=1", "POST", "x");
    ASSERT_TRUE(post.ok);
    EXPECT_EQ(post.response.status, 200);
    EXPECT_EQ(post.response.body, "");
    const std::string ip = "ip: 127.0.0.1:";  // the client address with its port
    // The client's own port is chosen by the system, so the line is matched by its beginning and
    // its end, leaving that number open.
    EXPECT_TRUE(log.HasLike(Level::Debug, "Request error: not allowed, " + ip,
                            ", method: POST, url: " + std::string(kQiwiPath) + "?dpass=***&a=1"));
    auto unknown = Call(Url(plain, "/nowhere?apikey=k"), "POST", "user=a&password=secret");
    ASSERT_TRUE(unknown.ok);
    EXPECT_EQ(unknown.response.status, 200);
    EXPECT_EQ(unknown.response.body, "");
    EXPECT_TRUE(log.HasLike(Level::Debug, "Request error: not found, " + ip, ", method: POST, url: /nowhere?apikey=***"));
    EXPECT_TRUE(log.Has(Level::Debug, "Body:user=a&password=***"));
    EXPECT_TRUE(log.HasLike(Level::Debug, "Request " + ip,
                            ", method: GET, url: " + std::string(kQiwiPath) + "?command=check&account=101&txn_id=1&sum=1"));
    // Searches the whole capture, not just the lines checked above: neither the dpass value in the
    // query nor the password in the body may appear anywhere.
    for (const auto& [level, line] : log.Peek()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST_F(OsmpServer, BadListsCloseOnlyWhatTheyMust) {
    const unsigned short good = testenv::FreePort(), bad = testenv::FreePort();
    // A name outside the name table keeps its whole port closed.
    Apply({AgentQiwi(7, good), AgentQiwi(8, bad), Entry(9, "RNCB", {{"Enabled", "yes"}, {"OSMPFLAG", "1"},
                                                                    {"Port", std::to_string(bad)}})});
    ASSERT_TRUE(testenv::WaitForPort(good, 5s));
    EXPECT_TRUE(log.Has(Level::Error, "Unknown terminal payment system"));
    EXPECT_EQ(Check(good), kCheckOk);
    // The QIWI entry on this port is valid, but it shares the port with the unknown name and so is
    // not served either.
    EXPECT_FALSE(Call(Url(bad, kQiwiPath)).ok);

    // A port already taken: only logged at Debug, the other ports serve.
    FakeServer taken;
    // Emptied so that lines of the first list are not counted for the second.
    log.Take();
    Apply({AgentQiwi(7, good), AgentQiwi(8, taken.Port())});
    // Stops before the system's own error text, which is left out of the comparison.
    const std::string busy = "Port closed: " + std::to_string(taken.Port()) + ", msg: listen tcp :" +
                             std::to_string(taken.Port()) + ": ";
    ASSERT_TRUE(testenv::WaitForPort(good, 5s));
    // The attempt to listen runs in the background, so the line may come after Apply has returned;
    // this waits up to about five seconds.
    for (int i = 0; i < 500 && log.CountPrefix(busy) == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(log.CountPrefix(busy), 1u);
    EXPECT_EQ(Check(good), kCheckOk);

    // One port, two TLS settings: the list is not applied at all.
    log.Take();
    const auto& certs = fakes::MakeTestCerts();
    // Entry 7 brings a certificate and entry 8 none, and one listener cannot be both TLS and
    // plain.
    Apply({AgentQiwi(7, good, {{"Certificate file path", certs.server_cert},
                               {"Certificate private key file path", certs.server_key}}),
           AgentQiwi(8, good)});
    // The whole log is compared, so a single Error line also proves that no port was closed or
    // reopened.
    EXPECT_EQ(log.Take(),
              (osmptest::Lines{{Level::Error, "Settings has equal port and different certificate settings"}}));
    EXPECT_EQ(Check(good), kCheckOk);  // still the plain listener of the last list
}

TEST_F(OsmpServer, ADocumentAboveTheBodyLimitGetsItsProtocolsRefusal) {
    const unsigned short port = testenv::FreePort();
    // Shared by both entries, which therefore sit on one port and are told apart by path.
    const Items agent = {{"Enabled", "yes"}, {"OSMPFLAG", "1"}, {"Port", std::to_string(port)},
                         {"Allowed peer addresses", "127.0.0.1 ::1"}};
    // A copy, so the password goes to the CKassa entry and not to the Payme one.
    Items ckassa = agent;
    ckassa.push_back({"Password", "s3cret"});
    Apply({Entry(7, "CKassa", ckassa), Entry(8, "Payme", agent)});
    ASSERT_TRUE(testenv::WaitForPort(port, 5s));

    // One byte over the limit, the smallest body that must be refused.
    const std::string body(http::kSmallBodyLimit + 1, 'x');
    struct Case {
        std::string path, reply;
    };
    const std::vector<Case> cases = {
        // As a body that cannot be read: the declaration line alone.
        {"/customer_api/callbacks/osmp/ckassa", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"},
        {"/customer_api/callbacks/osmp/payme", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto res = Call(Url(port, c.path), "POST", body);
        ASSERT_TRUE(res.ok) << res.error;
        EXPECT_EQ(res.response.status, 200);
        EXPECT_EQ(res.response.body, c.reply);
        // The number is the limit itself, so changing http::kSmallBodyLimit means changing this
        // text as well.
        EXPECT_TRUE(log.HasPrefix(Level::Error, "Request body above 1048576 bytes refused, ")) << log.All();
        // Otherwise the line logged for the first path would satisfy the check for the second.
        log.Clear();
    }
}

TEST_F(OsmpServer, RestartLetsThePaymentInProgressFinish) {
    const unsigned short port = testenv::FreePort();
    const core::PaymentSystems first = {AgentQiwi(7, port)};
    Apply(first);
    ASSERT_TRUE(testenv::WaitForPort(port, 5s));

    // The same list again changes nothing.
    log.Take();
    Apply(first);
    // Not even an Info line: an identical list is recognised before any port is touched.
    EXPECT_TRUE(log.Take().empty());

    // Holds the payment at the core for 1.5 seconds, long enough for the new settings to arrive in
    // the middle of it.
    core.Script("POST", kPayments, {200, "{}", {}, 1500ms});
    auto pay = std::async(std::launch::async, [&] {
        return Call(Url(port, kQiwiPath) + "?command=pay&account=101&txn_id=P-1&sum=10");
    });
    // The restart must not begin before the payment is really under way; once the core has seen
    // the request, it is.
    ASSERT_TRUE(core.WaitForRequests(1, 5s));

    // Only the fee changed: every agent port is reopened, after the payment has finished.
    auto restart = std::async(std::launch::async, [&] { Apply({AgentQiwi(7, port, {{"Payment fees(Percent)", "1"}})}); });
    // After 300 ms the payment still waits for the core, so Apply must still be blocked. If it had
    // returned, the restart would not have waited.
    EXPECT_EQ(restart.wait_for(300ms), std::future_status::timeout);
    auto paid = pay.get();
    ASSERT_TRUE(paid.ok) << paid.error;
    auto rows = tdb.Query("SELECT id, state FROM payment_orders");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(*rows[0]["state"], "1");
    // The agent gets its complete reply, although its port was already being closed while the
    // payment ran.
    EXPECT_EQ(paid.response.body,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<response><osmp_txn_id>P-1</osmp_txn_id><prv_txn>" +
                  *rows[0]["id"] + "</prv_txn><sum>10.00</sum><result>0</result><comment>OK</comment></response>");
    // With the payment finished, nothing holds the restart back any longer.
    ASSERT_EQ(restart.wait_for(5s), std::future_status::ready);

    const std::string p = std::to_string(port);
    // The first element is written as std::string because both elements of the list need one type;
    // a bare literal beside a std::string would not compile.
    for (const std::string& line : {std::string("Was found new settings, additional terminal payments ports will "
                                                "be reopened"),
                                    "Closing port: " + p}) {
        EXPECT_TRUE(log.Has(Level::Info, line)) << line;
    }
    EXPECT_TRUE(log.Has(Level::Debug, "Port closed: " + p + ", msg: http: Server closed"));
    // The new listener takes the same port number, so the old one must have let go of it first.
    ASSERT_TRUE(testenv::WaitForPort(port, 5s));
    EXPECT_EQ(Check(port), kCheckOk);
}

TEST_F(OsmpServer, HttpsKeysAndPassPhrases) {
    const auto& certs = fakes::MakeTestCerts();
    const auto& agent = MakeAgentCerts();
    struct Case {
        // useRsa and passphrase go into the entry as they are. The pass phrase matters only with
        // useRsa "1": the second case gives one with "0" and still serves.
        std::string name, cert, key, useRsa, passphrase;
        std::vector<std::string> errors;  // empty: the port serves HTTPS
    };
    const std::string wrong = "Error while loading certificate: private key does not match public key";
    // For the cases that fail, errors lists the beginnings of the expected Error lines. A key in
    // the general "PRIVATE KEY" form is refused with useRsa "1" and leaves two lines, one from
    // reading the key and one from loading it.
    const std::vector<Case> cases = {
        {"plain key", certs.server_cert, certs.server_key, "", "", {}},
        {"plain key, pass phrase ignored", certs.server_cert, certs.server_key, "0", "anything", {}},
        {"PKCS#1 key", certs.server_cert, agent.pkcs1, "1", "", {}},
        {"AES-encrypted PKCS#1 key", certs.server_cert, certs.server_key_encrypted, "1", certs.passphrase, {}},
        {"DES-encrypted PKCS#1 key", certs.server_cert, agent.des, "1", certs.passphrase, {}},
        {"3DES-encrypted PKCS#1 key", certs.server_cert, agent.des3, "1", certs.passphrase, {}},
        {"wrong pass phrase", certs.server_cert, certs.server_key_encrypted, "1", "wrong",
         {"error decrypting pem file: decryption password incorrect"}},
        {"pass phrase for a key not encrypted", certs.server_cert, agent.pkcs1, "1", "x",
         {"error decrypting pem file: no DEK-Info header in block"}},
        {"not PKCS#1", certs.server_cert, certs.server_key, "1", "",
         {"Unknown key type: PRIVATE KEY want: RSA PRIVATE KEY", "Bad private key: "}},
        {"not PEM", certs.server_cert, certs.dir + "/passphrase.txt", "1", "",
         {"bad key data, not PEM-encoded"}},
        {"missing certificate", certs.dir + "/none.crt", certs.server_key, "", "",
         {"Certificate file not found in path: " + certs.dir + "/none.crt"}},
        {"missing key", certs.server_cert, certs.dir + "/none.key", "", "",
         {"Certificate private key file not found in path: " + certs.dir + "/none.key"}},
        {"key of another certificate", certs.server_cert, certs.other_key, "", "", {wrong}},
    };
    core::PaymentSystems list;
    std::vector<unsigned short> ports;
    // All cases go into one list, each on a port of its own, so the test also shows that a port
    // with a bad key does not stop the others from opening.
    for (size_t i = 0; i < cases.size(); ++i) {
        ports.push_back(testenv::FreePort());
        // The id follows the index, so case 3 is entry 13. The names are all QIWI; the port tells
        // the cases apart.
        list.push_back(AgentQiwi(static_cast<int64_t>(10 + i), ports.back(),
                                 {{"Certificate file path", cases[i].cert},
                                  {"Certificate private key file path", cases[i].key},
                                  {"Use RSA private key file", cases[i].useRsa},
                                  {"Private key passphrase", cases[i].passphrase}}));
    }
    Apply(list);
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        if (c.errors.empty()) {
            ASSERT_TRUE(testenv::WaitForPort(ports[i], 5s));
            EXPECT_TRUE(log.Has(Level::Info, "Opening additional secure port: " + std::to_string(ports[i])));
            EXPECT_EQ(Check(ports[i], kQiwiPath, true), kCheckOk);
            continue;
        }
        for (const auto& e : c.errors) {
            bool found = false;
            // Waits up to about five seconds for each expected line. Peek leaves the lines in
            // place, because later cases search the same capture.
            for (int t = 0; t < 500 && !found; ++t) {
                for (const auto& [level, line] : log.Peek())
                    found = found || (level == Level::Error && line.rfind(e, 0) == 0);
                if (!found) std::this_thread::sleep_for(10ms);
            }
            EXPECT_TRUE(found) << e;
        }
        // With its key refused the port must not fall back to anything, plain or secure; the call
        // has to fail.
        EXPECT_FALSE(Call(Url(ports[i], kQiwiPath, true)).ok);
    }
}

TEST_F(OsmpServer, TlsTwelveOffersOnlyEcdheWithAnAeadCipher) {
    const auto& certs = fakes::MakeTestCerts();
    const unsigned short port = testenv::FreePort();
    Apply({AgentQiwi(7, port, {{"Certificate file path", certs.server_cert},
                               {"Certificate private key file path", certs.server_key}})});
    ASSERT_TRUE(testenv::WaitForPort(port, 5s));

    // The two strings are joined in later cases, so that a client offering many refused suites at
    // once is refused as well.
    const std::string plainRsa =
        "AES128-SHA:AES256-SHA:AES128-SHA256:AES256-SHA256:AES128-GCM-SHA256:AES256-GCM-SHA384";
    const std::string ecdheCbc = "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES128-SHA256:"
                                 "ECDHE-RSA-AES256-SHA384";
    struct Case {
        std::string name, ciphers;
        bool tls13;
        std::string negotiated;  // empty: the handshake fails
    };
    // The DHE row shows that an AEAD cipher alone is not enough, and the CBC row that ECDHE alone
    // is not. In the row with one good suite at the end, the handshake must succeed on that suite.
    // The TLS 1.3 row has no list, since the cipher list set in HelloWith does not govern that
    // version.
    const std::vector<Case> cases = {
        {"plain RSA key exchange, CBC", "AES128-SHA:AES256-SHA:AES128-SHA256:AES256-SHA256", false, ""},
        {"plain RSA key exchange, GCM", "AES128-GCM-SHA256:AES256-GCM-SHA384", false, ""},
        {"ECDHE with CBC", ecdheCbc, false, ""},
        {"every plain RSA and CBC suite", plainRsa + ":" + ecdheCbc, false, ""},
        {"DHE with GCM", "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384", false, ""},
        {"ECDHE AES128-GCM", "ECDHE-RSA-AES128-GCM-SHA256", false, "ECDHE-RSA-AES128-GCM-SHA256"},
        {"ECDHE AES256-GCM", "ECDHE-RSA-AES256-GCM-SHA384", false, "ECDHE-RSA-AES256-GCM-SHA384"},
        {"ECDHE ChaCha20-Poly1305", "ECDHE-RSA-CHACHA20-POLY1305", false, "ECDHE-RSA-CHACHA20-POLY1305"},
        {"weak suites first, one good one last", plainRsa + ":" + ecdheCbc + ":ECDHE-RSA-AES128-GCM-SHA256", false,
         "ECDHE-RSA-AES128-GCM-SHA256"},
        {"TLS 1.3 as before", "", true, "TLS_AES_256_GCM_SHA384"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TlsHello hello = HelloWith(port, c.ciphers, c.tls13);
        // If the local library could not offer the suites, the handshake would fail for the
        // client's own reasons and a case expecting refusal would pass without testing the server.
        ASSERT_TRUE(hello.offered);
        if (c.negotiated.empty()) {
            EXPECT_FALSE(hello.handshake) << hello.cipher;
            continue;
        }
        ASSERT_TRUE(hello.handshake);
        EXPECT_EQ(hello.cipher, c.negotiated);
        EXPECT_EQ(hello.version, c.tls13 ? "TLSv1.3" : "TLSv1.2");
        // The blank line before the body ties the match to the end of the headers, so the document
        // must be the start of the body.
        EXPECT_NE(hello.reply.find("\r\n\r\n" + kCheckOk), std::string::npos) << hello.reply;
    }
}

TEST_F(OsmpServer, ClientCertificateFromATrustedRoot) {
    const auto& certs = fakes::MakeTestCerts();
    const auto& agent = MakeAgentCerts();
    // The host's trusted roots, for this process: the tests' CA only.
    setenv("SSL_CERT_FILE", certs.ca_cert.c_str(), 1);
    const unsigned short port = testenv::FreePort();
    Apply({AgentQiwi(7, port, {{"Certificate file path", certs.server_cert},
                               {"Certificate private key file path", certs.server_key},
                               {"Check client certificate", "1"}})});
    ASSERT_TRUE(testenv::WaitForPort(port, 5s));
    // The listener that asks for a certificate announces itself with a line of its own, different
    // from the one for plain TLS ports.
    EXPECT_TRUE(log.Has(Level::Info,
                        "Opening additional secure port with check client certificate: " + std::to_string(port)));

    struct Case {
        std::string name, cert, key;
        bool served;
    };
    // Empty file names mean that the client presents no certificate. The foreign one is a real
    // certificate, but its CA is not the one named in SSL_CERT_FILE.
    const std::vector<Case> cases = {
        {"certificate of the trusted CA", certs.client_cert, certs.client_key, true},
        {"no certificate", "", "", false},
        {"certificate of another CA", agent.foreignClientCert, agent.foreignClientKey, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        http::ClientRequest req;
        req.url = Url(port, kQiwiPath, true) + "?command=check&account=101&txn_id=1&sum=1";
        req.ca_file = certs.ca_cert;
        req.client_cert_file = c.cert;
        req.client_key_file = c.key;
        auto res = http::Do(req);
        EXPECT_EQ(res.ok, c.served) << res.error;
        // A refused client gets no HTTP reply, not even an "Access denied" document.
        EXPECT_EQ(res.response.body, c.served ? kCheckOk : "");
    }
    // The variable belongs to the process, so later tests would otherwise inherit the tests' CA as
    // their trusted root.
    unsetenv("SSL_CERT_FILE");
}

// An entry that demands a client certificate on its own port is served only
// on a listener that checked one: not on the main listener, nor on a port that
// checks none (no TLS). An entry without the demand is served on both.
TEST_F(OsmpServer, AnEntryDemandingAClientCertificateIsServedOnlyWhereOneWasChecked) {
    const auto& certs = fakes::MakeTestCerts();
    setenv("SSL_CERT_FILE", certs.ca_cert.c_str(), 1);
    // Provides the main listener next to the agent ports, so that one entry can be asked for on
    // both.
    testenv::PortalServer portal;
    std::string error;
    ASSERT_TRUE(portal.Start({}, &error)) << error;
    const unsigned short secure = testenv::FreePort(), plain = testenv::FreePort();
    const std::string pay = "?command=pay&account=101&txn_id=T1&sum=10";
    const std::string check = "?command=check&account=101&txn_id=1&sum=1";
    const auto orders = [this] { return tdb.Query("SELECT id, payment_system_name, state FROM payment_orders"); };
    // Presents the certificate of the trusted CA, which makes this the one client here that the
    // secure port accepts.
    const auto onSecurePort = [&](const std::string& query) {
        http::ClientRequest req;
        req.url = Url(secure, kQiwiPath, true) + query;
        req.ca_file = certs.ca_cert;
        req.client_cert_file = certs.client_cert;
        req.client_key_file = certs.client_key;
        auto res = http::Do(req);
        return res.ok ? res.response.body : "failed: " + res.error;
    };
    // The end of the line names the listener the request came on, so the same entry gives
    // different text for the main listener and for an agent port.
    const auto refusedOn = [&](int64_t id, unsigned short port, const std::string& listener) {
        return "Agent request refused: payment system QIWI (id " + std::to_string(id) +
               ") demands a client certificate on its port " + std::to_string(port) + ", the request came on " +
               listener;
    };

    Apply({AgentQiwi(7, secure, {{"Certificate file path", certs.server_cert},
                                 {"Certificate private key file path", certs.server_key},
                                 {"Check client certificate", "1"}})});
    ASSERT_TRUE(testenv::WaitForPort(secure, 5s));
    // Elsewhere: refused as an agent not allowed, nothing written.
    EXPECT_EQ(Call(portal.Base() + kQiwiPath + pay).response.body, osmptest::PayXml("", "", "", "2", "Access denied"));
    EXPECT_EQ(Call(portal.Base() + kQiwiPath + check).response.body, osmptest::CheckXml("2", "Access denied"));
    EXPECT_TRUE(log.Has(Level::Error, refusedOn(7, secure, "the main listener"))) << log.All();
    // Both the refused pay and the refused check must leave nothing behind, neither an order nor a
    // call to the core.
    EXPECT_TRUE(orders().empty());
    EXPECT_TRUE(core.Requests(kPayments).empty());
    // The agent holding a certificate, on its port: served and credited.
    EXPECT_EQ(onSecurePort(check), kCheckOk);
    const std::string paid = onSecurePort(pay);
    auto rows = orders();
    ASSERT_EQ(rows.size(), 1u) << paid;
    // The shared PayXml takes the transaction, order id and sum first and the result and comment
    // last; on refusals the first three are empty.
    EXPECT_EQ(paid, osmptest::PayXml("T1", *rows[0]["id"], "10.00", "0", "OK"));
    EXPECT_EQ(*rows[0]["state"], "1");
    EXPECT_EQ(core.Requests(kPayments).size(), 1u);

    // The demand on a port without TLS: no listener checks a certificate for it.
    Apply({AgentQiwi(8, plain, {{"Check client certificate", "1"}})});
    ASSERT_TRUE(testenv::WaitForPort(plain, 5s));
    // The port does open, but it has no TLS and so cannot have checked a certificate. The request
    // is answered, with a refusal.
    EXPECT_EQ(Check(plain), osmptest::CheckXml("2", "Access denied"));
    EXPECT_TRUE(log.Has(Level::Error, refusedOn(8, plain, "agent port " + std::to_string(plain) +
                                                              ", which checks no client certificate")))
        << log.All();
    EXPECT_EQ(Call(portal.Base() + kQiwiPath + check).response.body, osmptest::CheckXml("2", "Access denied"));

    // Without the demand: served on its port and on the main listener.
    Apply({AgentQiwi(9, plain)});
    EXPECT_TRUE(testenv::WaitForPort(plain, 5s));
    EXPECT_EQ(Check(plain), kCheckOk);
    EXPECT_EQ(Call(portal.Base() + kQiwiPath + check).response.body, kCheckOk);
    // Still the one order paid on the secure port: the refused pay and the checks added none.
    EXPECT_EQ(orders().size(), 1u);
    unsetenv("SSL_CERT_FILE");
}

// The entry that opened a port decides who may use it, whichever entry the
// protocol's handler reads ("Sberbank" is served by the handler of
// "SberbankV2"; the handler of QIWI reads the first group-0 "QIWI"); where the
// two differ, both must allow. On the main listener, a protocol is refused
// when any entry that could serve it demands a client certificate. A refusal
// is the protocol's "Access denied", nothing written, with an Error line
// naming the entry and the listener; beside each, the genuine request.
TEST_F(OsmpServer, TheEntryThatOpenedAPortDecidesWhoMayUseIt) {
    const auto& certs = fakes::MakeTestCerts();
    setenv("SSL_CERT_FILE", certs.ca_cert.c_str(), 1);
    testenv::PortalServer portal;
    std::string error;
    ASSERT_TRUE(portal.Start({}, &error)) << error;
    const unsigned short port = testenv::FreePort();
    const std::string p = std::to_string(port);
    const std::string sberbank = "/customer_api/callbacks/osmp/sberbank";

    // Gives an entry what it needs to take payments but no port, so alone it is reached through
    // the main listener. OSMPFLAG and Port come from secureOwn or plainOwn.
    const auto agent = [](int64_t id, const std::string& name, const Items& extra, int64_t group = 0) {
        Items items = {{"Enabled", "yes"},
                       {"Internal currency ID", "810"},
                       {"Payment method ID", "4"},
                       {"Turn on inet after payment(1,0)", "1"}};
        items.insert(items.end(), extra.begin(), extra.end());
        return Entry(id, name, items, group);
    };
    // A port of its own, with TLS and the certificate demand or plain, and a peer list.
    const auto secureOwn = [&](const std::string& peers) {
        Items items = {{"OSMPFLAG", "1"},
                       {"Port", p},
                       {"Certificate file path", certs.server_cert},
                       {"Certificate private key file path", certs.server_key},
                       {"Check client certificate", "1"}};
        // With an empty string the item is left out altogether, which means any address, rather
        // than being set to an empty list.
        if (!peers.empty()) items.push_back({"Allowed peer addresses", peers});
        return items;
    };
    const auto plainOwn = [&](const std::string& peers) {
        Items items = {{"OSMPFLAG", "1"}, {"Port", p}};
        if (!peers.empty()) items.push_back({"Allowed peer addresses", peers});
        return items;
    };
    const auto certificateRefused = [&](const std::string& entry) {
        return "Agent request refused: payment system " + entry + " demands a client certificate on its port " + p +
               ", the request came on the main listener";
    };
    const auto addressRefused = [&](const std::string& entry) {
        return "Agent request refused, address not allowed: '127.0.0.1', payment system: " + entry +
               ", the request came on agent port " + p;
    };

    // Says which listener the request goes to. The port number is the same for the last two, so
    // they differ in TLS and the certificate.
    enum class Where { MainListener, Port, SecurePort };  // SecurePort: TLS, with the agent's certificate
    struct Case {
        std::string name;
        core::PaymentSystems list;
        Where where;
        std::string path;
        std::string refusal;  // the Error line; empty: served and credited
    };
    // The protocols word success differently, so the expected comment is picked by path.
    const std::string qiwiOK = "OK", sberbankOK = "payment successful";
    const std::vector<Case> cases = {
        {"Sberbank demands a certificate on its port: the main listener refuses the protocol",
         {agent(21, "Sberbank", secureOwn("")), agent(22, "SberbankV2", {})}, Where::MainListener, sberbank,
         certificateRefused("Sberbank (id 21)")},
        {"the agent holding a certificate, on Sberbank's port",
         {agent(21, "Sberbank", secureOwn("")), agent(22, "SberbankV2", {})}, Where::SecurePort, sberbank, ""},
        {"Sberbank's peer list on its own port",
         {agent(21, "Sberbank", secureOwn("127.0.0.2")), agent(22, "SberbankV2", {})}, Where::SecurePort, sberbank,
         addressRefused("Sberbank (id 21)")},
        {"an agent inside Sberbank's peer list",
         {agent(21, "Sberbank", secureOwn("127.0.0.2 127.0.0.1")), agent(22, "SberbankV2", {})}, Where::SecurePort,
         sberbank, ""},
        {"the second QIWI's peer list on its own port",
         {agent(31, "QIWI", {}), agent(32, "QIWI", plainOwn("127.0.0.2"))}, Where::Port, kQiwiPath,
         addressRefused("QIWI (id 32)")},
        {"an agent inside the second QIWI's peer list",
         {agent(31, "QIWI", {}), agent(32, "QIWI", plainOwn("127.0.0.1"))}, Where::Port, kQiwiPath, ""},
        {"the list of the entry the handler reads applies there too",
         {agent(31, "QIWI", {{"Allowed peer addresses", "127.0.0.2"}}), agent(32, "QIWI", plainOwn("127.0.0.1"))},
         Where::Port, kQiwiPath, addressRefused("QIWI (id 31)")},
        {"a QIWI of another group demands a certificate on its port: the main listener refuses QIWI",
         {agent(31, "QIWI", {}), agent(33, "QIWI", secureOwn(""), 5)}, Where::MainListener, kQiwiPath,
         certificateRefused("QIWI (id 33)")},
        {"the agent holding a certificate, on that QIWI's port",
         {agent(31, "QIWI", {}), agent(33, "QIWI", secureOwn(""), 5)}, Where::SecurePort, kQiwiPath, ""},
        {"two entries of one port on one path: the second's list applies too",
         {agent(22, "SberbankV2", plainOwn("127.0.0.1")), agent(21, "Sberbank", plainOwn("127.0.0.2"))}, Where::Port,
         sberbank, addressRefused("Sberbank (id 21)")},
        {"two entries of one port on one path, each allowing the agent",
         {agent(22, "SberbankV2", plainOwn("127.0.0.1")), agent(21, "Sberbank", plainOwn("127.0.0.1"))}, Where::Port,
         sberbank, ""},
        {"QIWI without a demand anywhere, on the main listener",
         {agent(31, "QIWI", {}), agent(32, "QIWI", plainOwn("127.0.0.2"))}, Where::MainListener, kQiwiPath, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Apply(c.list);
        ASSERT_TRUE(testenv::WaitForPort(port, 5s));
        // A new number for each case, T1, T2 and so on, because the database is kept across the
        // loop and a repeated number could be answered from an earlier order.
        const std::string txn = "T" + std::to_string(++n);
        http::ClientRequest req;
        // Url with an empty path gives just the scheme, host and port, so the path and query are
        // added in the same way for either listener.
        req.url = (c.where == Where::MainListener ? portal.Base() : Url(port, "", c.where == Where::SecurePort)) +
                  c.path + "?command=pay&account=101&txn_id=" + txn + "&sum=10";
        req.ca_file = certs.ca_cert;
        if (c.where == Where::SecurePort) {
            req.client_cert_file = certs.client_cert;
            req.client_key_file = certs.client_key;
        }
        // The fake core's list of requests grows over the whole loop, so each case is judged by
        // the difference.
        const size_t paymentsBefore = core.Requests(kPayments).size();
        // Drops what Apply logged; the refusal must come from the request itself.
        log.Take();
        const auto res = http::Do(req);
        ASSERT_TRUE(res.ok) << res.error;
        const auto rows = tdb.Query("SELECT id, state FROM payment_orders WHERE transaction_id = '" + txn + "'");
        const bool qiwi = c.path == kQiwiPath;
        if (c.refusal.empty()) {
            ASSERT_EQ(rows.size(), 1u) << res.response.body << log.All();
            EXPECT_EQ(res.response.body,
                      osmptest::PayXml(txn, *rows[0].at("id"), "10.00", "0", qiwi ? qiwiOK : sberbankOK));
            EXPECT_EQ(*rows[0].at("state"), "1");
            EXPECT_EQ(core.Requests(kPayments).size(), paymentsBefore + 1);
            continue;
        }
        // The same refusal has code 2 in the QIWI protocol and 1 in the Sberbank one.
        EXPECT_EQ(res.response.body, osmptest::PayXml("", "", "", qiwi ? "2" : "1", "Access denied"));
        EXPECT_TRUE(rows.empty());
        EXPECT_EQ(core.Requests(kPayments).size(), paymentsBefore);
        // Checks the reason as well as the refusal: a request turned away by the wrong entry would
        // give the same reply but another line.
        EXPECT_TRUE(log.Has(Level::Error, c.refusal)) << log.All();
    }
    unsetenv("SSL_CERT_FILE");
}

// At each settings load, an entry whose peer list or certificate demand
// cannot apply to what it serves is named at Warn; one whose can is not.
TEST_F(OsmpServer, ASettingsLoadWarnsOfPeerListsAndDemandsThatCannotApply) {
    const auto& certs = fakes::MakeTestCerts();
    const unsigned short p1 = testenv::FreePort(), p2 = testenv::FreePort(), p3 = testenv::FreePort(),
                         p4 = testenv::FreePort();
    // Adds the flag and the port that make an entry an agent server's; the caller's items say
    // whether it also has TLS, a demand or a peer list.
    const auto own = [](unsigned short port, Items extra) {
        Items items = {{"Enabled", "yes"}, {"OSMPFLAG", "1"}, {"Port", std::to_string(port)}};
        items.insert(items.end(), extra.begin(), extra.end());
        return items;
    };
    // Kept as a pair, because entry 48 takes its elements one by one to mix them with its other
    // items.
    const Items tls = {{"Certificate file path", certs.server_cert},
                       {"Certificate private key file path", certs.server_key}};
    const core::PaymentSystems list = {
        // Read by the QIWI route: its list applies on every listener.
        Entry(41, "QIWI", {{"Enabled", "yes"}, {"Allowed peer addresses", "10.0.0.1"}}),
        // A second group-0 QIWI without a port: nothing reads its list.
        Entry(42, "QIWI", {{"Enabled", "yes"}, {"Allowed peer addresses", "10.0.0.2"}}),
        // Of another group, with a port: its list applies there.
        Entry(43, "QIWI", own(p1, {{"Allowed peer addresses", "10.0.0.3"}}), 5),
        // Read only on a port of its own, which it has not.
        Entry(44, "Sberbank", {{"Enabled", "yes"}, {"Allowed peer addresses", "10.0.0.4"}}),
        // A demand without a port.
        Entry(45, "FSG", {{"Enabled", "yes"}, {"Check client certificate", "1"}}),
        // A demand on a port without TLS.
        Entry(46, "ExpressPay", own(p2, {{"Check client certificate", "1"}})),
        // A demand on a port that no agent server opens.
        Entry(47, "QIWIV2", own(p3, {{"Check client certificate", "1"}})),
        // A demand on a TLS port, with a list: both apply.
        Entry(48, "SberbankV3", own(p4, {tls[0], tls[1], {"Check client certificate", "1"},
                                         {"Allowed peer addresses", "10.0.0.8"}})),
        // Disabled: nothing to say.
        Entry(49, "CKassa", {{"Enabled", "no"}, {"Check client certificate", "1"}, {"Allowed peer addresses", "x"}}),
    };
    log.Take();
    // Called directly, without the lookups' list, because the warnings are worked out from the
    // list passed here.
    osmp_server::SetNewOSMPSettings(testenv::TestLedger(), list);
    std::vector<std::string> warned;
    for (const auto& [level, text] : log.Take())
        if (level == Level::Warn && text.find("takes agent requests from any address") == std::string::npos)
            warned.push_back(text);
    const std::string decideNone =
        " has 'Allowed peer addresses' that decide no request: no agent route reads the entry, and no agent server "
        "serves it on a port of its own";
    // In list order. 41, 43 and 48 are absent because their settings take effect, and 49 because
    // it is disabled. For 46 and 47 the warning says what follows: the requests they decide are
    // all refused.
    EXPECT_EQ(warned,
              (std::vector<std::string>{
                  "Payment system QIWI (id 42)" + decideNone,
                  "Payment system Sberbank (id 44)" + decideNone,
                  "Payment system FSG (id 45) demands a client certificate, but has no port of its own: no listener "
                  "checks one",
                  "Payment system ExpressPay (id 46) demands a client certificate on its port " + std::to_string(p2) +
                      ", which has no certificate and key: every request it decides is refused",
                  "Payment system QIWIV2 (id 47) demands a client certificate on its port " + std::to_string(p3) +
                      ", which does not open (no agent server serves that name): every request it decides is refused",
              }));
}

}  // namespace

namespace {

// A port that cannot open names its entries, its port and the reason at
// Error, and is tried again at each load of the same list until it opens: a
// certificate that appears, a port that comes free. The ports that opened
// are left alone meanwhile.
TEST_F(OsmpServer, APortThatCouldNotOpenIsTriedAgainAtEachLoad) {
    const auto& certs = fakes::MakeTestCerts();
    const std::string dir = testenv::ScratchDir("agent_retry");
    // Neither file exists yet; they are written later in the test, at the same paths, so the list
    // itself never changes.
    const std::string cert = dir + "agent.crt", key = dir + "agent.key";
    const unsigned short tls = testenv::FreePort(), plain = testenv::FreePort();
    // Held by pointer so that the port can be given up in the middle of the test.
    auto busy = std::make_unique<FakeServer>();
    // Noted now, because the number is still needed after the server that held it is gone.
    const unsigned short taken = busy->Port();
    // Entry 7 lacks its files, entry 8 can open, and entry 9 has good files but a port in use: two
    // different reasons to fail beside one port that must keep serving.
    const core::PaymentSystems list = {
        AgentQiwi(7, tls, {{"Certificate file path", cert}, {"Certificate private key file path", key}}),
        AgentQiwi(8, plain),
        Entry(9, "FSG", {{"Enabled", "yes"}, {"OSMPFLAG", "1"}, {"Port", std::to_string(taken)},
                         {"Certificate file path", certs.server_cert},
                         {"Certificate private key file path", certs.server_key}}),
    };
    Apply(list);
    const std::string tlsLine = "Agent port " + std::to_string(tls) + " of QIWI (id 7) not opened: certificate file " +
                                cert + ": No such file or directory; tried again at the next settings reload";
    // Ends after "bind: ", before the system's reason, so it is searched for as a prefix.
    const std::string takenLine = "Agent port " + std::to_string(taken) + " of FSG (id 9) not opened: listen tcp :" +
                                  std::to_string(taken) + ": bind: ";
    // A secure port that is taken: the Info line that it opens, then the Error.
    ASSERT_TRUE(WaitForLine(Level::Error, tlsLine)) << log.All();
    EXPECT_TRUE(log.Has(Level::Error, "Certificate file not found in path: " + cert));  // the line it always had
    for (int i = 0; i < 500 && log.CountPrefix(takenLine) == 0; ++i) std::this_thread::sleep_for(10ms);
    // One load makes one attempt; the next attempt waits for the next load.
    EXPECT_EQ(log.CountPrefix(takenLine), 1u) << log.All();
    EXPECT_TRUE(log.Has(Level::Info, "Opening additional secure port: " + std::to_string(taken)));
    ASSERT_TRUE(testenv::WaitForPort(plain, 5s));
    EXPECT_FALSE(Call(Url(tls, kQiwiPath, true)).ok);

    // The same list again, nothing mended: tried again, failing again; the
    // port that serves is not reopened.
    log.Take();
    Apply(list);
    // The capture was emptied just before, so this line comes from a second attempt and not from
    // the first.
    ASSERT_TRUE(WaitForLine(Level::Error, tlsLine)) << log.All();
    // A retry touches the failed ports alone. Neither this line nor the one about new settings may
    // appear, since either would mean that the working port was reopened.
    EXPECT_FALSE(log.Has(Level::Info, "Opening additional port: " + std::to_string(plain)));
    EXPECT_FALSE(log.Has(Level::Info, "Was found new settings, additional terminal payments ports will be reopened"));

    // The certificate appears and the port comes free: the next load opens both.
    std::ofstream(cert) << testenv::ReadFile(certs.server_cert);
    // The stream is a temporary, closed at the end of the statement, so the file is complete on
    // disk before the next Apply reads it.
    std::ofstream(key) << testenv::ReadFile(certs.server_key);
    // Destroying the fake server gives up the port for entry 9.
    busy.reset();
    log.Take();
    Apply(list);
    ASSERT_TRUE(testenv::WaitForPort(tls, 5s)) << log.All();
    // A port opened on a retry is announced with different words from a first opening, naming its
    // entry.
    EXPECT_TRUE(log.Has(Level::Info, "Opening again agent port " + std::to_string(tls) + " of QIWI (id 7)"));
    EXPECT_EQ(Check(tls, kQiwiPath, true), kCheckOk);
    ASSERT_TRUE(testenv::WaitForPort(taken, 5s)) << log.All();
    // The port that was open from the start still answers after the other two have joined it.
    EXPECT_EQ(Check(plain), kCheckOk);

    // Open now: a further load changes nothing.
    log.Take();
    Apply(list);
    // Once a port is open it is no longer retried, so the same list is again without effect on it.
    EXPECT_FALSE(log.Has(Level::Info, "Opening again agent port " + std::to_string(tls) + " of QIWI (id 7)"));
    EXPECT_EQ(Check(tls, kQiwiPath, true), kCheckOk);
}

}  // namespace
