#include "app/startup.hpp"

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "app/cmdline.hpp"
#include "app/routes.hpp"
#include "build_info.hpp"
#include "caches/captive/captive.hpp"
#include "config/config.hpp"
#include "core/client.hpp"
#include "db/init.hpp"
#include "http/server.hpp"
#include "log/log.hpp"
#include "payments/osmp/osmp_server/server.hpp"
#include "payments/payments.hpp"
#include "portal/oauth.hpp"
#include "portal/session.hpp"
#include "stats/report_cache.hpp"
#include "tschat/hub.hpp"

namespace app {

namespace {

void initLogging() {
    std::string path = config::Get("log_file_path");
    if (path == "console") {
        logging::SetupConsole();
    } else {
        std::string file = path + "customer_portal.log";
        std::string error;
        if (!logging::SetupFile(file, &error)) logging::Fatal("Error when create log file in path: " + file);
    }
    logging::Info("Logging started");
}

}  // namespace

int Main(int argc, char** argv) {
    captive::Init();
    tschat::Init();
    portal::InitOAuthSecret();  // from the process environment, before the file is loaded

    std::vector<std::string> args(argv + 1, argv + argc);
    CommandLine cmd;
    std::string error;
    if (!ParseCommandLine(args, cmd, &error)) {
        if (!error.empty()) std::cerr << error << "\n";
        std::cerr << Usage(argc > 0 ? argv[0] : "customer_portal");
        return 2;
    }
    if (cmd.version) {
        std::cout << VersionText() << std::flush;
        return 0;
    }
    if (!config::LoadFile(cmd.config_path, &error)) {
        std::cout << "Error when open config file in path: " << cmd.config_path << std::endl;
        return 1;
    }

    initLogging();
    logging::InstallExitHandlers();
    payments::InitOrderHolds();

    auto settingsChannel = osmp_server::Init();
    core::Init({settingsChannel});
    db::Init();
    payments::ResolveOrderIntents();
    captive::FillCacheUsers();
    stats::Init();

    payments::Init();

    auto router = initRouting();
    portal::Init();

    logging::Info(std::string("Customer portal started: ") + BuildVersion);

    http::Server server([router](http::Request& req, http::Response& resp) { router->ServeHTTP(req, resp); },
                        portal::updateConnection);
    if (!server.Listen(config::Get("api_ip"), config::Get("api_port"), &error)) logging::Fatal(error);
    error = server.Serve();
    logging::Fatal(error);
}

}  // namespace app
