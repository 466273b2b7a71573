// The main server's route table served over loopback, with handlers that
// block on a slow core.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "app/routes.hpp"
#include "core/client.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/test_ledger.hpp"
#include "http/client.hpp"
#include "http/server.hpp"

namespace {

using namespace std::chrono_literals;

TEST(MainServer, HandlerBlockedOnSlowCoreDoesNotDelayOtherClients) {
    fakes::FakeServer core;
    core.Script("POST", "/api/slow", {200, "", {}, 3000ms});
    core::SetBaseAddress("127.0.0.1", std::to_string(core.Port()));

    auto router = app::InitRouting(testenv::TestLedger());
    // A route that calls the core, as the account actions do.
    router->Sub("/test").Handle("/test/slow", {"POST"}, [](http::Request&, http::Response& resp) {
        resp.body = core::CoreRequest("{}", "/slow").message;
    });
    http::Server server([router](http::Request& req, http::Response& resp) { router->ServeHTTP(req, resp); });
    std::string error;
    ASSERT_TRUE(server.Listen("127.0.0.1", "0", &error)) << error;
    std::thread serving([&] { server.Serve(); });
    std::string base = "http://127.0.0.1:" + std::to_string(server.Port());

    auto slow = std::async(std::launch::async, [&] {
        http::ClientRequest req;
        req.method = "POST";
        req.url = base + "/test/slow";
        return http::Do(req);
    });
    ASSERT_TRUE(core.WaitForRequests(1, 2s));  // the slow handler is now waiting on the core

    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i) {
        http::ClientRequest req;
        req.url = base + "/customer_api/is_logged";
        auto res = http::Do(req);
        ASSERT_TRUE(res.ok) << res.error;
        EXPECT_EQ(res.response.body, "{}\n");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);

    auto slow_res = slow.get();
    ASSERT_TRUE(slow_res.ok);
    EXPECT_EQ(slow_res.response.body, "OK");
    server.Shutdown();
    serving.join();
}

}  // namespace
