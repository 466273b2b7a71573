/*
 * Holds one blocking TCP connection and cuts HTTP replies out of the bytes that arrive on it. The
 * constructor connects, Send writes bytes unchanged, and Read takes one response off the front of
 * buf_, which Fill grows by one recv at a time. Bytes beyond that response stay in buf_ for the
 * next Read, so replies that arrive together come out in order. ClosedWithin asks the socket and
 * not buf_.
 */
#include "fakes/raw_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "http/message.hpp"

namespace fakes {

std::string RawResponse::Header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (http::EqualFold(k, name)) return v;
    return {};
}

bool RawResponse::Has(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (http::EqualFold(k, name)) return true;
    return false;
}

RawClient::RawClient(unsigned short port, const std::string& ip) {
    bool v6 = ip.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    // The ten seconds bound each recv, not a whole Read: a peer that keeps sending a little
    // restarts the wait each time.
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int rc;
    if (v6) {
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(port);
        ::inet_pton(AF_INET6, ip.c_str(), &addr.sin6_addr);
        rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
        rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    connected_ = rc == 0;
}

RawClient::~RawClient() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawClient::Send(std::string_view data) {
    while (!data.empty()) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed connection into an error return; SIGPIPE would end the test process.
        ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string RawClient::LocalAddr() const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    char text[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(a->sin6_port));
    }
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a->sin_port));
}

std::optional<RawResponse> RawClient::Read(bool head_request) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
        if (!Fill()) return std::nullopt;
    std::istringstream lines(buf_.substr(0, end));
    buf_.erase(0, end + 4);
    RawResponse resp;
    std::string line;
    std::getline(lines, line);
    // "HTTP/1.1 200" is the shortest line accepted: 12 characters, the version at offset 5 and the
    // status at offset 9.
    if (line.size() < 12 || line.compare(0, 5, "HTTP/") != 0) return std::nullopt;
    resp.version = line.substr(5, 3);
    resp.status = std::stoi(line.substr(9, 3));
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        resp.headers.emplace_back(line.substr(0, colon), value);
    }
    // An interim 1xx reply ends at its head; the final response is left for the next Read.
    if (head_request || resp.status < 200) return resp;
    if (resp.Has("Content-Length")) {
        size_t len = std::stoul(resp.Header("Content-Length"));
        while (buf_.size() < len)
            if (!Fill()) return std::nullopt;
        resp.body = buf_.substr(0, len);
        buf_.erase(0, len);
    } else {
        // Without a Content-Length the body runs until Fill fails, on the peer's close or on the
        // receive time-out.
        while (Fill()) {
        }
        resp.body = std::move(buf_);
        buf_.clear();
    }
    return resp;
}

bool RawClient::ClosedWithin(std::chrono::milliseconds wait) {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(wait.count())) <= 0) return false;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    // A reset counts as closed just as an orderly end does; a byte received instead gives false.
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

bool RawClient::Fill() {
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
}

std::string RawGet(const std::string& target, const std::string& extra) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

}  // namespace fakes
