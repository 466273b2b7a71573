#pragma once
// A stand-in for an acquiring provider: a FakeServer on 127.0.0.1 that speaks
// HTTPS with the tests' server certificate (or plain HTTP), optionally
// demanding a client certificate of the tests' CA. It records every request
// and answers from its script (FakeServer::Script, ScriptSequence, SetHandler).
//
//   fakes::TrustFakeProviders();              // provider requests trust the tests' CA
//   auto bank = fakes::NewFakeProvider();
//   testenv::SetSetting("sberbank_test_api_url", bank->BaseUrl());
//   bank->Script("GET", "/payment/rest/register.do", {200, R"({"orderId":"1"})"});

#include <memory>

#include "fakes/fake_server.hpp"

namespace fakes {

struct ProviderOptions {
    bool https = true;
    bool demand_client_cert = false;  // refuse clients without a certificate of the tests' CA
};

std::unique_ptr<FakeServer> NewFakeProvider(ProviderOptions options = {});

// Sets payment_providers_ca_file to the tests' CA certificate, so that the
// provider requests trust the fake providers' certificate.
void TrustFakeProviders();

}  // namespace fakes
