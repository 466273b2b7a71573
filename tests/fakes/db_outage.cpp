#include "fakes/db_outage.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "fakes/db_handle.hpp"

namespace testenv {

namespace {

int connectTo(const std::string& host, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Copies what is waiting on from to to; false at its end or on an error.
bool relay(int from, int to) {
    char buf[65536];
    ssize_t n = ::recv(from, buf, sizeof buf, 0);
    if (n <= 0) return false;
    for (ssize_t sent = 0; sent < n;) {
        ssize_t w = ::send(to, buf + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
        if (w <= 0) return false;
        sent += w;
    }
    return true;
}

}  // namespace

DatabaseOutage::DatabaseOutage(const TestDatabase& tdb, std::chrono::milliseconds statementTimeout) {
    db::Options options = PoolOptions(tdb);
    options.statementTimeout = statementTimeout;
    upstreamHost_ = options.host;
    upstreamPort_ = std::atoi(options.port.c_str());

    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 128) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
        throw std::runtime_error("database relay: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });

    options.host = "127.0.0.1";
    options.port = std::to_string(port_);
    std::string error;
    pool_ = db::Database::Open(options, &error);
    if (!pool_) throw std::runtime_error("cannot open the pool through the relay: " + error);
    db::SetHandle(pool_);
}

DatabaseOutage::~DatabaseOutage() {
    db::SetHandle(nullptr);
    pool_.reset();
    stopping_ = true;
    Cut();
    char byte = 0;
    (void)!::write(wake_[1], &byte, 1);
    acceptor_.join();
    for (auto& t : threads_) t.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void DatabaseOutage::Cut() {
    cut_ = true;
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

void DatabaseOutage::Restore() { cut_ = false; }

void DatabaseOutage::Stall() { stalled_ = true; }

void DatabaseOutage::Resume() { stalled_ = false; }

void DatabaseOutage::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0 || stopping_) return;
        int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        if (cut_) {
            ::close(client);  // the server is down: the handshake never comes
            continue;
        }
        int server = connectTo(upstreamHost_, upstreamPort_);
        if (server < 0) {
            ::close(client);
            continue;
        }
        ++relayed_;
        {
            std::lock_guard<std::mutex> lock(mu_);
            open_.insert(client);
            open_.insert(server);
        }
        threads_.emplace_back([this, client, server] { pump(client, server); });
    }
}

void DatabaseOutage::pump(int client, int server) {
    for (;;) {
        if (stalled_ && !cut_) {
            // Nothing read, nothing relayed: both sides wait in their sockets.
            ::poll(nullptr, 0, 5);
            continue;
        }
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        // A bounded wait: a stall that begins meanwhile is seen soon.
        int n = ::poll(fds, 2, 20);
        if (n < 0 || n == 0) continue;
        if (fds[0].revents != 0 && !relay(client, server)) break;
        if (fds[1].revents != 0 && !relay(server, client)) break;
    }
    {
        std::lock_guard<std::mutex> lock(mu_);
        open_.erase(client);
        open_.erase(server);
    }
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(server, SHUT_RDWR);
    ::close(client);
    ::close(server);
}

}  // namespace testenv
