#pragma once
// The portal's public addresses, as the configuration gives them: where the
// customer's browser finds the portal and its API (the providers' return and
// notification addresses, the sign-in redirects).

#include <string>

#include "config/settings.hpp"

namespace portal {

// Keeps the front end's and the API's addresses that the two below read.
void ConfigurePortalAddresses(const config::PortalAddresses& addresses);
// The public addresses without one trailing "/"; "" when unset, with an Error
// line ("Config param '<key>' is not assigned") once per load of the settings.
std::string GetWebCustomerPortalAPIURL();
std::string GetWebCustomerPortalURL();

}  // namespace portal
