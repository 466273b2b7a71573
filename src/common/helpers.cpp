#include "common/helpers.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <mutex>
#include <random>

#include "json/quote.hpp"
#include "log/log.hpp"

namespace common {

namespace {

config::Shared<config::PortalAddresses> g_portalAddresses;

const char kLetterRunes[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

struct SharedRandom {
    std::mutex mu;
    std::mt19937_64 engine;
    SharedRandom() {
        uint64_t seed[4] = {};
        if (RAND_bytes(reinterpret_cast<unsigned char*>(seed), sizeof seed) != 1) {
            // Fall back to the kernel's source; never to a fixed seed.
            if (getrandom(seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
                std::random_device rd;
                for (auto& s : seed) s = (static_cast<uint64_t>(rd()) << 32) ^ rd();
            }
        }
        std::seed_seq seq{seed[0], seed[1], seed[2], seed[3]};
        engine.seed(seq);
    }
};

SharedRandom& Shared() {
    static SharedRandom r;
    return r;
}

std::string WithoutTrailingSlash(std::string value) {
    if (!value.empty() && value.back() == '/') value.pop_back();
    return value;
}

}  // namespace

std::string GetIPAdress(const http::Request& req) {
    std::string ip = req.headers.Get("X-Real-Ip");
    if (!ip.empty()) return ip;
    ip = req.headers.Get("X-Forwarded-For");
    if (!ip.empty()) return ip;
    return req.remote_addr;
}

std::string GetMD5Hash(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

void SendBadRequest(http::Response& resp, std::string_view message) {
    resp.status = 400;
    std::string body = "{\"error\":";
    json::AppendQuoted(body, message);
    body += "}\n";
    resp.body = std::move(body);
}

uint64_t RandN(uint64_t bound) {
    if (bound == 0) return 0;
    SharedRandom& r = Shared();
    std::lock_guard<std::mutex> lock(r.mu);
    return std::uniform_int_distribution<uint64_t>(0, bound - 1)(r.engine);
}

std::string RandStringRunes(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out.push_back(kLetterRunes[RandN(52)]);
    return out;
}

void ConfigurePortalAddresses(const config::PortalAddresses& addresses) { g_portalAddresses.Set(addresses); }

std::string GetWebCustomerPortalAPIURL() {
    std::string value = g_portalAddresses.Get()->api_url;
    if (value.empty()) {
        logging::Error("Config param 'web_customer_portal_api_url' is not assigned");
        return {};
    }
    return WithoutTrailingSlash(value);
}

std::string GetWebCustomerPortalURL() {
    std::string value = g_portalAddresses.Get()->url;
    if (value.empty()) {
        logging::Error("Config param 'web_customer_portal_url' is not assigned");
        return {};
    }
    return WithoutTrailingSlash(value);
}

}  // namespace common
