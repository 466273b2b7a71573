/*
 * Turns the provider options into a listening fake server; its certificate and the CA that clients
 * are told to trust come from the same set of test files.
 */
#include "fakes/fake_provider.hpp"
#include "fakes/settings.hpp"

#include <cstdlib>

namespace fakes {

std::unique_ptr<FakeServer> NewFakeProvider(ProviderOptions options) {
    FakeServerOptions o;
    if (options.https) {
        const TestCerts& certs = MakeTestCerts();
        o.tls = true;
        o.cert_file = certs.server_cert;
        o.key_file = certs.server_key;
        // Read only under https, since the certificate is asked for in the TLS handshake.
        if (options.demand_client_cert) {
            o.require_client_cert = true;
            o.client_ca_file = certs.ca_cert;
        }
    }
    return std::make_unique<FakeServer>(o);
}

void TrustFakeProviders() { testenv::SetSetting("payment_providers_ca_file", MakeTestCerts().ca_cert); }

}  // namespace fakes
