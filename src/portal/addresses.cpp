/*
 * Reads two portal base addresses from the configuration at each call, giving an empty string and
 * an error line for an unset one.
 */
#include "portal/addresses.hpp"

#include "config/config.hpp"
#include "log/log.hpp"

namespace portal {

namespace {

std::string WithoutTrailingSlash(std::string value) {
    // back() needs a non-empty string. One slash goes at most: "a//" becomes "a/", and "/" becomes
    // empty with no error logged.
    if (!value.empty() && value.back() == '/') value.pop_back();
    return value;
}

}  // namespace

std::string GetWebCustomerPortalAPIURL() {
    std::string value = config::Get("web_customer_portal_api_url");
    if (value.empty()) {
        logging::Error("Config param 'web_customer_portal_api_url' is not assigned");
        return {};
    }
    return WithoutTrailingSlash(value);
}

std::string GetWebCustomerPortalURL() {
    std::string value = config::Get("web_customer_portal_url");
    if (value.empty()) {
        logging::Error("Config param 'web_customer_portal_url' is not assigned");
        return {};
    }
    return WithoutTrailingSlash(value);
}

}  // namespace portal
