// hold_conns: opens many keep-alive connections to the server, sends one
// request on each, and holds them open for a while; for the bench rows that
// need connections that wait (idle keep-alive connections, payments stuck on
// a core that does not answer).
//
//   hold_conns --port P --connections N --hold S --path PATH [--wait-replies]
//
// PATH may hold "{i}", replaced by the connection's number (a transaction id
// of its own per connection). With --wait-replies every reply is read before
// the hold begins (the connections are then idle keep-alive connections);
// without, the requests stay unanswered as long as the server lets them.
// Prints, once every connection is open and its request sent (and answered):
//
//   HELD opened=N answered=M failed=F
//
// then holds them for S seconds (or until it is stopped) and closes them.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
    unsigned port = 0;
    int connections = 0;
    double hold = 5;
    std::string path = "/customer_api/is_logged";
    bool wait_replies = false;
};

bool Parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "--port" && (v = next())) o.port = static_cast<unsigned>(std::atoi(v));
        else if (a == "--connections" && (v = next())) o.connections = std::atoi(v);
        else if (a == "--hold" && (v = next())) o.hold = std::atof(v);
        else if (a == "--path" && (v = next())) o.path = v;
        else if (a == "--wait-replies") o.wait_replies = true;
        else return false;
    }
    return o.port > 0 && o.connections > 0;
}

std::string Request(const std::string& path, int i) {
    std::string p = path;
    if (size_t at = p.find("{i}"); at != std::string::npos) p.replace(at, 3, std::to_string(i));
    return "GET " + p + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// Reads until one whole reply (head and Content-Length body) has arrived.
bool ReadReply(int fd) {
    std::string in;
    char buf[4096];
    for (;;) {
        size_t end = in.find("\r\n\r\n");
        if (end != std::string::npos) {
            size_t length = 0;
            size_t at = in.find("Content-Length: ");
            if (at != std::string::npos && at < end) length = std::strtoul(in.c_str() + at + 16, nullptr, 10);
            if (in.size() >= end + 4 + length) return true;
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) return false;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        in.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!Parse(argc, argv, o)) {
        std::fprintf(stderr, "usage: hold_conns --port P --connections N --hold S --path PATH [--wait-replies]\n");
        return 2;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(o.port));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);

    std::vector<int> fds;
    int failed = 0, answered = 0;
    for (int i = 0; i < o.connections; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            if (fd >= 0) close(fd);
            ++failed;
            continue;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::string req = Request(o.path, i);
        if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
            close(fd);
            ++failed;
            continue;
        }
        if (o.wait_replies) {
            if (ReadReply(fd)) ++answered;
            else ++failed;
        }
        fds.push_back(fd);
    }
    std::printf("HELD opened=%zu answered=%d failed=%d\n", fds.size(), answered, failed);
    std::fflush(stdout);

    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long long>(o.hold * 1000)));
    for (int fd : fds) close(fd);
    return 0;
}
