#include "common/redact.hpp"

#include "common/helpers.hpp"

namespace common {

std::string IPForLog(const http::Request& req) { return Bounded(GetIPAdress(req)); }

std::string RequestForLog(const http::Request& req) {
    return "ip: " + IPForLog(req) + ", method: " + Bounded(req.method) + ", url: " + RedactURL(req.target);
}

}  // namespace common
