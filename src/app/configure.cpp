/*
 * Passes sections of one settings record to the parts that use them, in a fixed sequence and with
 * no result to check. The portal section is used twice: its addresses go to
 * ConfigurePortalAddresses, then the whole section goes to portal::Configure.
 */
#include "app/configure.hpp"

#include "agents/settings.hpp"
#include "config/addresses.hpp"
#include "core/client.hpp"
#include "db/init.hpp"
#include "http/client_address.hpp"
#include "integrations/rentsoft/link.hpp"
#include "integrations/sms_service/sms_service.hpp"
#include "payments/payments.hpp"
#include "payments/paymentsystems/request.hpp"
#include "session/session.hpp"
#include "stats/report_cache.hpp"

namespace app {

void Configure(const config::Settings& settings) {
    core::Configure(settings.core);
    db::Configure(settings.database);
    portal::ConfigurePortalAddresses(settings.portal.addresses);
    http::ConfigureTrustedProxies(settings.agents.trusted_proxies);
    portal::Configure(settings.portal);
    sms_service::Configure(settings.sms);
    rentsoft::Configure(settings.rentsoft);
    paymentsystems::Configure(settings.providers);
    payments::Configure(settings.payments);
    osmp::Configure(settings.agents);
    stats::Configure(settings.report_cache);
}

}  // namespace app
