#include "config/addresses.hpp"

#include "log/log.hpp"

namespace portal {

namespace {

config::Shared<config::PortalAddresses> g_portalAddresses;

// The value of the setting without one trailing "/"; "" when unset, named by
// an Error line once per record handed in.
std::string PublicAddress(const config::PortalAddresses& record, const char* key, const std::string& value) {
    if (value.empty()) {
        if (config::FirstReport(&record, key)) logging::Error(std::string("Config param '") + key + "' is not assigned");
        return {};
    }
    if (value.back() == '/') return value.substr(0, value.size() - 1);
    return value;
}

}  // namespace

void ConfigurePortalAddresses(const config::PortalAddresses& addresses) { g_portalAddresses.Set(addresses); }

std::string GetWebCustomerPortalAPIURL() {
    const auto addresses = g_portalAddresses.Get();
    return PublicAddress(*addresses, "web_customer_portal_api_url", addresses->api_url);
}

std::string GetWebCustomerPortalURL() {
    const auto addresses = g_portalAddresses.Get();
    return PublicAddress(*addresses, "web_customer_portal_url", addresses->url);
}

}  // namespace portal
