/*
 * Runs a small HTTP(S) server on loopback for tests. An accept thread hands each connection to a
 * thread of its own, which reads a request, records it, picks a reply and writes it, over and over
 * until the connection ends. Scripts, recordings and the connection tables sit behind one mutex,
 * and one condition variable signals both new requests and a stop. Stopping sets a flag, wakes the
 * accept thread, shuts the live sockets down and joins the threads, so that a later start finds
 * none of them running. The test certificates are made on first use.
 */
#include "fakes/fake_server.hpp"

#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <openssl/x509.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "fakes/test_env.hpp"

namespace fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Empty when the client presented no certificate. The get1 call hands over a reference of its own,
// hence the X509_free; the text belongs to the BIO and must be copied out before BIO_free.
std::string PeerSubject(SSL* ssl) {
    X509* cert = SSL_get1_peer_certificate(ssl);
    if (!cert) return {};
    std::string out;
    if (BIO* bio = BIO_new(BIO_s_mem())) {
        X509_NAME_print_ex(bio, X509_get_subject_name(cert), 0, XN_FLAG_RFC2253);
        char* data = nullptr;
        long len = BIO_get_mem_data(bio, &data);
        if (len > 0) out.assign(data, static_cast<size_t>(len));
        BIO_free(bio);
    }
    X509_free(cert);
    return out;
}

}  // namespace

struct FakeServer::Impl {
    struct Sequence {
        std::vector<Reply> replies;
        // Index of the reply to give next; it stops at replies.size(), which stands for "repeat
        // the last one".
        size_t next = 0;
    };

    Options options;
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    std::unique_ptr<asio::ssl::context> tls;
    unsigned short port = 0;

    // Guards the members below it, down to finished. It must not be held while joining a
    // connection thread, because that thread takes it to sign off.
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    bool stopping = false;
    // Keyed by method and by path without the query, so a script for /a also answers /a?x=1.
    std::map<std::pair<std::string, std::string>, Sequence> scripts;
    Reply default_reply{404, "", {}, std::chrono::milliseconds(0), false};
    std::function<Reply(const Recorded&)> handler;
    std::vector<Recorded> recorded;
    size_t accepted = 0;

    // Connection threads by id, with their socket so that a stop can wake them.
    uint64_t next_id = 0;
    std::map<uint64_t, std::thread> threads;
    std::map<uint64_t, int> live_fds;
    // Ids of threads that are done with their connection but not yet joined; a thread cannot join
    // itself, so the accept loop does it.
    std::vector<uint64_t> finished;
    std::thread accept_thread;

    // The accept thread is started last, so a throw from the TLS files or the bind leaves no
    // thread behind.
    void Start() {
        if (options.tls) {
            tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
            tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                             asio::ssl::context::no_sslv3);
            if (!options.key_password.empty()) {
                std::string pass = options.key_password;
                tls->set_password_callback([pass](size_t, asio::ssl::context::password_purpose) { return pass; });
            }
            tls->use_certificate_chain_file(options.cert_file);
            tls->use_private_key_file(options.key_file, asio::ssl::context::pem);
            if (options.require_client_cert) {
                tls->load_verify_file(options.client_ca_file);
                tls->set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
            }
        }
        tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), options.port);
        acceptor.open(endpoint.protocol());
        // Lets Reopen bind the same port while old connections still linger in TIME_WAIT.
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
        // With port 0 the system picks one; the number is known only after the bind.
        port = acceptor.local_endpoint().port();
        accept_thread = std::thread([this] { AcceptLoop(); });
    }

    // Can be called again after a Close, as the destructor does: the wake-up connect then fails
    // quietly, there is no thread to join and closing the acceptor does nothing.
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mu);
            stopping = true;
        }
        // Cuts short the replies that are sitting out their delay.
        cv.notify_all();
        // A connection of our own wakes the blocked accept.
        try {
            asio::io_context wake_ioc;
            tcp::socket wake(wake_ioc);
            wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        } catch (const std::exception&) {
        }
        // Joined before the tables are read, so that no connection can be added after the shutdown
        // pass.
        if (accept_thread.joinable()) accept_thread.join();
        beast::error_code ec;
        acceptor.close(ec);
        std::map<uint64_t, std::thread> all;
        {
            std::lock_guard<std::mutex> lock(mu);
            // Makes blocked reads and writes return; closing the socket stays with the thread that
            // owns it.
            for (const auto& [id, fd] : live_fds) ::shutdown(fd, SHUT_RDWR);
            all.swap(threads);
        }
        // Joined without the mutex, which the threads need in Finish. A handler that is still
        // running holds the stop up until it returns.
        for (auto& [id, t] : all) t.join();
    }

    void ReapFinished() {
        std::vector<std::thread> done;
        {
            std::lock_guard<std::mutex> lock(mu);
            for (uint64_t id : finished) {
                auto it = threads.find(id);
                // A stop takes the threads out of the map but leaves their ids in finished; after
                // a Reopen those ids are skipped here.
                if (it == threads.end()) continue;
                done.push_back(std::move(it->second));
                threads.erase(it);
            }
            finished.clear();
        }
        for (auto& t : done) t.join();
    }

    void AcceptLoop() {
        for (;;) {
            beast::error_code ec;
            tcp::socket socket(ioc);
            acceptor.accept(socket, ec);
            // Finished threads are collected at each new connection, so they don't pile up over a
            // long run.
            ReapFinished();
            std::lock_guard<std::mutex> lock(mu);
            // Checked before counting, so the connection that Stop makes to wake this loop is not
            // included in accepted.
            if (stopping) return;
            if (ec) continue;
            ++accepted;
            uint64_t id = next_id++;
            live_fds[id] = socket.native_handle();
            // The mutex is still held here, so even a connection that ends at once can't report
            // its id as finished before its thread is in the map.
            threads[id] = std::thread([this, id, s = std::move(socket)]() mutable { Serve(std::move(s), id); });
        }
    }

    void Serve(tcp::socket socket, uint64_t id) {
        try {
            if (tls) {
                asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
                beast::error_code ec;
                stream.handshake(asio::ssl::stream_base::server, ec);
                // After a failed handshake, such as a missing client certificate, nothing is
                // recorded, though the connection was already counted.
                if (!ec) Loop(stream, PeerSubject(stream.native_handle()));
                Finish(id, stream.next_layer());
            } else {
                Loop(socket, "");
                Finish(id, socket);
            }
        } catch (const std::exception&) {
            std::lock_guard<std::mutex> lock(mu);
            live_fds.erase(id);
            finished.push_back(id);
        }
    }

    // The descriptor leaves live_fds before the close. The other way round, the system could reuse
    // the number and Stop would shut down a stranger's socket.
    void Finish(uint64_t id, tcp::socket& socket) {
        {
            std::lock_guard<std::mutex> lock(mu);
            live_fds.erase(id);
            finished.push_back(id);
        }
        beast::error_code ec;
        socket.close(ec);
    }

    // Tries the scripts for the exact method, then those for "", then the handler, then the
    // default reply. An entry with no replies counts as no script.
    Reply Choose(const Recorded& rec) {
        std::function<Reply(const Recorded&)> dynamic;
        {
            std::lock_guard<std::mutex> lock(mu);
            for (const std::string& method : {rec.method, std::string()}) {
                auto it = scripts.find({method, rec.path});
                if (it == scripts.end() || it->second.replies.empty()) continue;
                Sequence& seq = it->second;
                // With two replies, next goes 0, 1, 2 and the index 0, 1, 1, so the second one
                // repeats. The position is shared by all connections.
                Reply r = seq.replies[std::min(seq.next, seq.replies.size() - 1)];
                if (seq.next < seq.replies.size()) ++seq.next;
                return r;
            }
            if (!handler) return default_reply;
            dynamic = handler;
        }
        // Called on a copy and without the mutex, so a handler may block or call the server's own
        // methods without stalling other connections. It can run on several threads at once.
        return dynamic(rec);
    }

    template <class Stream>
    void Loop(Stream& stream, const std::string& subject) {
        // Lives across requests, because a read may take in the first bytes of the next one.
        beast::flat_buffer buffer;
        for (;;) {
            bhttp::request_parser<bhttp::string_body> parser;
            parser.header_limit(64 * 1024);
            parser.body_limit(64 * 1024 * 1024);
            beast::error_code ec;
            bhttp::read(stream, buffer, parser, ec);
            // Covers the client closing, a malformed request and one over the limits; the
            // connection ends and nothing is recorded.
            if (ec) return;
            const auto& msg = parser.get();

            Recorded rec;
            rec.method = std::string(msg.method_string());
            rec.target = std::string(msg.target());
            size_t q = rec.target.find('?');
            rec.path = http::PercentDecode(std::string_view(rec.target).substr(0, q), false);
            if (q != std::string::npos) rec.query = rec.target.substr(q + 1);
            for (const auto& field : msg) rec.headers.Add(std::string(field.name_string()), std::string(field.value()));
            rec.body = msg.body();
            rec.client_cert_subject = subject;
            {
                std::lock_guard<std::mutex> lock(mu);
                // Recorded before the reply is chosen, so a test can see a request whose answer is
                // still delayed or never comes.
                recorded.push_back(rec);
            }
            cv.notify_all();

            Reply reply = Choose(rec);
            if (reply.delay.count() > 0) {
                std::unique_lock<std::mutex> lock(mu);
                // New requests notify the same variable; the predicate keeps them from ending the
                // delay early.
                cv.wait_for(lock, reply.delay, [this] { return stopping; });
            }
            {
                std::lock_guard<std::mutex> lock(mu);
                if (stopping) return;
            }
            if (reply.close_without_reply) return;

            bhttp::response<bhttp::string_body> res;
            res.version(msg.version());
            res.result(static_cast<unsigned>(reply.status));
            for (const auto& h : reply.headers) res.insert(h.name, h.value);
            res.body() = reply.body;
            res.keep_alive(msg.keep_alive());
            // Sets the length from the body, so it has to come after the body is assigned.
            res.prepare_payload();
            if (reply.break_body) {
                bhttp::response_serializer<bhttp::string_body> sr(res);
                bhttp::write_header(stream, sr, ec);
                // The header announces the full length: for a body of 10 bytes the client is
                // promised 10, gets 5 and then sees the connection close.
                if (!ec) asio::write(stream, asio::buffer(reply.body.data(), reply.body.size() / 2), ec);
                return;
            }
            bhttp::write(stream, res, ec);
            if (ec || !res.keep_alive()) return;
        }
    }
};

FakeServer::FakeServer(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    try {
        impl_->Start();
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("fake server cannot start: ") + e.what());
    }
}

FakeServer::~FakeServer() { impl_->Stop(); }

void FakeServer::Close() { impl_->Stop(); }

// Call only after Close: Start assigns a new accept thread, and assigning over one still running
// would terminate the process. Fixing the port first keeps BaseUrl the same even if the system
// chose it.
void FakeServer::Reopen() {
    {
        std::lock_guard<std::mutex> lock(impl_->mu);
        impl_->stopping = false;
    }
    impl_->options.port = impl_->port;
    impl_->Start();
}

void FakeServer::Script(std::string method, std::string path, Reply reply) {
    ScriptSequence(std::move(method), std::move(path), {std::move(reply)});
}

void FakeServer::ScriptSequence(std::string method, std::string path, std::vector<Reply> replies) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Replaces the whole entry, so scripting a key again starts from its first reply.
    impl_->scripts[{std::move(method), std::move(path)}] = Impl::Sequence{std::move(replies), 0};
}

void FakeServer::SetDefault(Reply reply) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->default_reply = std::move(reply);
}

void FakeServer::SetHandler(std::function<Reply(const Recorded&)> handler) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->handler = std::move(handler);
}

std::vector<FakeServer::Recorded> FakeServer::Requests() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->recorded;
}

std::vector<FakeServer::Recorded> FakeServer::Requests(const std::string& path) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    std::vector<Recorded> out;
    for (const auto& r : impl_->recorded)
        if (r.path == path) out.push_back(r);
    return out;
}

void FakeServer::ClearRequests() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->recorded.clear();
}

// Counts what is recorded since the last ClearRequests, not since the call; false if the timeout
// passes first.
bool FakeServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(impl_->mu);
    return impl_->cv.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= n; });
}

size_t FakeServer::Connections() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->accepted;
}

unsigned short FakeServer::Port() const { return impl_->port; }

std::string FakeServer::BaseUrl() const {
    return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

const TestCerts& MakeTestCerts() {
    // A static local is initialised once even when threads race for it; if the script fails and
    // this throws, the next call tries again.
    static const TestCerts certs = [] {
        TestCerts c;
        c.dir = (std::filesystem::temp_directory_path() / "portal-test-certs-v1").string();
        std::string cmd = "bash '" + testenv::SourceDir() + "/tests/scripts/make_certs.sh' '" + c.dir + "'";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make_certs.sh failed for " + c.dir);
        c.ca_cert = c.dir + "/ca.crt";
        c.server_cert = c.dir + "/server.crt";
        c.server_key = c.dir + "/server.key";
        c.server_key_encrypted = c.dir + "/server-enc.key";
        c.client_cert = c.dir + "/client.crt";
        c.client_key = c.dir + "/client.key";
        c.client_key_encrypted = c.dir + "/client-enc.key";
        c.other_key = c.dir + "/other.key";
        std::ifstream in(c.dir + "/passphrase.txt");
        std::getline(in, c.passphrase);
        return c;
    }();
    return certs;
}

}  // namespace fakes
