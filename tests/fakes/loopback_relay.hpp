#pragma once
// A TCP listener on loopback that pairs each connection it accepts with a new
// one to an upstream server and serves the pair on a thread of its own: the
// common part of the tests' relays in front of MariaDB (DatabaseOutage,
// StatementProxy). The sockets helpers below serve the relays' loops.
//
//   testenv::LoopbackRelay relay("127.0.0.1", 3306, 0, [](int client, int server) {
//       ... relay until either side ends or the relay shuts the pair down ...
//   });
//   relay.Port();

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace testenv {

class LoopbackRelay {
public:
    // Serves one pair of connected sockets and returns when it is done with
    // them (they are closed after); it must return once ShutdownAll ends them.
    using Serve = std::function<void(int client, int server)>;
    // Asked as a connection arrives: false closes it at once, unserved.
    using Admit = std::function<bool()>;

    // Listens on 127.0.0.1:port (0: a port the kernel picks); throws when it cannot.
    LoopbackRelay(std::string upstreamHost, int upstreamPort, unsigned short port, Serve serve, Admit admit = {});
    // Stops accepting, shuts every pair down and waits for their threads.
    ~LoopbackRelay();
    LoopbackRelay(const LoopbackRelay&) = delete;
    LoopbackRelay& operator=(const LoopbackRelay&) = delete;

    int Port() const { return port_; }
    // Connections paired with the upstream server so far.
    int Relayed() const { return relayed_.load(); }
    // Shuts down both sockets of every pair being served (each serve then
    // sees its end).
    void ShutdownAll();

private:
    void acceptLoop();

    std::string upstreamHost_;
    int upstreamPort_ = 0;
    Serve serve_;
    Admit admit_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};  // a byte here ends the accept loop
    int port_ = 0;
    std::atomic<int> relayed_{0};
    std::mutex mu_;
    std::set<int> open_;  // sockets of the pairs being served, both ends
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

// A TCP connection to host:port (an IPv4 address) with TCP_NODELAY; -1 when it fails.
int ConnectTcp(const std::string& host, int port);
// Sends all n bytes; false on an error.
bool SendAll(int fd, const char* data, size_t n);
// Copies what is waiting on from to to; false at its end or on an error.
bool RelayOnce(int from, int to);

}  // namespace testenv
