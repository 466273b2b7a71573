#pragma once
// Texts of sockets for log lines and errors, shared by the translation units
// that hold Asio (the server's listener and its connections, and the
// WebSocket connections).

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <string>

namespace http::detail {

// Text of a system error the way it reads in a log line: "address already in use".
inline std::string ErrorText(const boost::system::error_code& ec) {
    std::string text = ec.message();
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

// "ip:port", "[ipv6]:port"; IPv4 addresses mapped into IPv6 as plain IPv4.
inline std::string FormatAddr(const boost::asio::ip::tcp::endpoint& ep) {
    namespace ip = boost::asio::ip;
    ip::address addr = ep.address();
    if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = ip::make_address_v4(ip::v4_mapped, addr.to_v6());
    if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
    return addr.to_string() + ":" + std::to_string(ep.port());
}

}  // namespace http::detail
