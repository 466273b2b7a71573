/*
 * One thread polls the listener and a wake pipe, matches each admitted client with a fresh
 * upstream connection and hands the pair to the caller's serve function on a new thread. The set
 * of open sockets is shared by those threads and ShutdownAll under the mutex. The thread list
 * needs no lock: the accept loop alone adds to it, and the destructor reads it after joining that
 * loop.
 */
#include "fakes/loopback_relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace testenv {

int ConnectTcp(const std::string& host, int port) {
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

bool SendAll(int fd, const char* data, size_t n) {
    for (size_t sent = 0; sent < n;) {
        // A send may take only part of the data, so the loop goes on from what was sent.
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the
        // test process.
        ssize_t w = ::send(fd, data + sent, n - sent, MSG_NOSIGNAL);
        if (w <= 0) return false;
        sent += static_cast<size_t>(w);
    }
    return true;
}

bool RelayOnce(int from, int to) {
    char buf[65536];
    ssize_t n = ::recv(from, buf, sizeof buf, 0);
    return n > 0 && SendAll(to, buf, static_cast<size_t>(n));
}

LoopbackRelay::LoopbackRelay(std::string upstreamHost, int upstreamPort, unsigned short port, Serve serve,
                             Admit admit)
    : upstreamHost_(std::move(upstreamHost)),
      upstreamPort_(upstreamPort),
      serve_(std::move(serve)),
      admit_(std::move(admit)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (listener_ >= 0) ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    socklen_t len = sizeof addr;
    // getsockname overwrites addr with the bound address, so a requested port 0 becomes the
    // kernel's choice below. No destructor runs after a throw here, hence the close by hand; the
    // pipe comes last and needs none.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 128) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
        if (listener_ >= 0) ::close(listener_);
        throw std::runtime_error("database relay: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

// The accept loop is joined first, so no pair can be added after ShutdownAll has ended the present
// ones; joining the serving threads earlier could wait forever on idle connections.
LoopbackRelay::~LoopbackRelay() {
    char byte = 0;
    (void)!::write(wake_[1], &byte, 1);
    acceptor_.join();
    ShutdownAll();
    for (auto& t : threads_) t.join();
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void LoopbackRelay::ShutdownAll() {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

void LoopbackRelay::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        // Checked before the listener, so a stop wins over a connection that is already waiting.
        if (fds[1].revents != 0) return;
        int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        if (admit_ && !admit_()) {
            ::close(client);  // the server is down: the handshake never comes
            continue;
        }
        int server = ConnectTcp(upstreamHost_, upstreamPort_);
        if (server < 0) {
            ::close(client);
            continue;
        }
        int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ++relayed_;
        {
            std::lock_guard<std::mutex> lock(mu_);
            open_.insert(client);
            open_.insert(server);
        }
        threads_.emplace_back([this, client, server] {
            serve_(client, server);
            {
                std::lock_guard<std::mutex> lock(mu_);
                // Erased before the close: once closed, a descriptor number can be reused, and
                // ShutdownAll would then hit an unrelated socket.
                open_.erase(client);
                open_.erase(server);
            }
            ::shutdown(client, SHUT_RDWR);
            ::shutdown(server, SHUT_RDWR);
            ::close(client);
            ::close(server);
        });
    }
}

}  // namespace testenv
