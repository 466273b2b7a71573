#include "config/addresses.hpp"

#include "log/log.hpp"

namespace portal {

namespace {

config::Shared<config::PortalAddresses> g_portalAddresses;

// The value of the setting without one trailing "/"; "" and an Error line when unset.
std::string PublicAddress(const char* key, const std::string& value) {
    if (value.empty()) {
        logging::Error(std::string("Config param '") + key + "' is not assigned");
        return {};
    }
    if (value.back() == '/') return value.substr(0, value.size() - 1);
    return value;
}

}  // namespace

void ConfigurePortalAddresses(const config::PortalAddresses& addresses) { g_portalAddresses.Set(addresses); }

std::string GetWebCustomerPortalAPIURL() {
    return PublicAddress("web_customer_portal_api_url", g_portalAddresses.Get()->api_url);
}

std::string GetWebCustomerPortalURL() {
    return PublicAddress("web_customer_portal_url", g_portalAddresses.Get()->url);
}

}  // namespace portal
