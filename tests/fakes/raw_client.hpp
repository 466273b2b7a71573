#pragma once
// A blocking TCP client on the loopback for tests of the wire format: sends
// bytes as given and reads replies as they come, with a receive time-out.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fakes {

struct RawResponse {
    std::string version;  // "1.1"
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::string Header(const std::string& name) const;
    bool Has(const std::string& name) const;
};

class RawClient {
public:
    explicit RawClient(unsigned short port, const std::string& ip = "127.0.0.1");
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool Connected() const { return connected_; }
    bool Send(std::string_view data);
    // "ip:port" of this end, as the server sees it.
    std::string LocalAddr() const;
    // Reads one response; a reply to HEAD has no body whatever its Content-Length says.
    std::optional<RawResponse> Read(bool head_request = false);
    // True when the server closes the connection within the wait (nothing more arrives).
    bool ClosedWithin(std::chrono::milliseconds wait);

private:
    bool Fill();

    int fd_ = -1;
    bool connected_ = false;
    std::string buf_;
};

// "GET target HTTP/1.1" with Host and the extra header lines given.
std::string RawGet(const std::string& target, const std::string& extra = "");

}  // namespace fakes
