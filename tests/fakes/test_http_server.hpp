#pragma once
// An HTTP server of the platform on 127.0.0.1 (any port), plain or TLS,
// serving a handler or a router from a thread of its own, for tests of the
// server itself.

#include <future>
#include <string>

#include "http/server.hpp"

namespace fakes {

class TestHttpServer {
public:
    // target: an http::Handler or a std::shared_ptr<http::Router>.
    template <class Target>
    explicit TestHttpServer(Target target, http::ConnStateHook hook = {}, const http::TlsSettings* tls = nullptr,
                            const std::string& ip = "127.0.0.1")
        : server(std::move(target), std::move(hook)) {
        std::string error;
        listening = tls ? server.ListenTls(ip, "0", *tls, &error) : server.Listen(ip, "0", &error);
        if (!listening) {
            listen_error = error;
            return;
        }
        result = std::async(std::launch::async, [this] { return server.Serve(); });
    }
    ~TestHttpServer() {
        server.Shutdown();
        if (result.valid()) result.wait();
    }
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    unsigned short Port() const { return server.Port(); }

    http::Server server;
    bool listening = false;
    std::string listen_error;
    std::future<std::string> result;  // Serve's
};

}  // namespace fakes
