// fake_core: the stand-in Orvex core for demos and manual runs.
//
//   fake_core --port N [--payment-systems FILE] [--hang-payments-while FILE]
//
// Listens on 127.0.0.1:N. Answers 200 "{}" to every POST, PUT and DELETE
// under /api/, GET /api/settings/payment_systems with the JSON array in FILE
// (read on each request; "[]" without a file), and the customer reads with
// empty answers (nothing due, no documents, no switch rules, no suspension
// rule). Anything else gets 404. With --hang-payments-while, a credit
// (POST /api/tariffing/payments) that arrives while that file exists gets no
// answer until the file is gone: a core that hangs.
// Prints each request's method and target on standard output. Runs until
// killed.

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include "fakes/fake_server.hpp"

namespace {

int Usage() {
    std::cerr << "usage: fake_core --port N [--payment-systems FILE] [--hang-payments-while FILE]\n";
    return 2;
}

std::string PaymentSystems(const std::string& file) {
    if (file.empty()) return "[]";
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::cerr << "fake_core: cannot read " << file << "\n";
        return "[]";
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
    long port = -1;
    std::string systems_file;
    std::string hang_file;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--port" && i + 1 < argc) {
            char* end = nullptr;
            port = std::strtol(argv[++i], &end, 10);
            if (*end != '\0' || port < 1 || port > 65535) return Usage();
        } else if (arg == "--payment-systems" && i + 1 < argc) {
            systems_file = argv[++i];
        } else if (arg == "--hang-payments-while" && i + 1 < argc) {
            hang_file = argv[++i];
        } else {
            return Usage();
        }
    }
    if (port < 0) return Usage();

    fakes::FakeServer::Options options;
    options.port = static_cast<unsigned short>(port);
    try {
        fakes::FakeServer server(options);
        std::mutex out_mu;
        server.SetHandler([&](const fakes::FakeServer::Recorded& r) {
            {
                std::lock_guard<std::mutex> lock(out_mu);
                std::cout << r.method << " " << r.target << std::endl;
            }
            fakes::FakeServer::Reply reply;
            if (r.method == "GET" && r.path == "/api/settings/payment_systems") {
                reply.body = PaymentSystems(systems_file);
            } else if ((r.method == "POST" || r.method == "PUT" || r.method == "DELETE") &&
                       r.path.rfind("/api/", 0) == 0) {
                if (!hang_file.empty() && r.path == "/api/tariffing/payments")
                    while (::access(hang_file.c_str(), F_OK) == 0) ::usleep(100000);
                reply.body = "{}";
            } else if (r.method == "GET" && r.path == "/api/customer/required_payment") {
                reply.body = R"({"required_payment":0})";
            } else if (r.method == "GET" &&
                       (r.path == "/api/reports/invoices_doc_list" || r.path == "/api/settings/switch_tariffs_full")) {
                reply.body = "[]";
            } else if (r.method == "GET" && r.path == "/api/customer/voluntary_blocking") {
                reply.body = "{}";
            } else {
                reply.status = 404;
            }
            return reply;
        });
        std::cout << "fake_core listening on " << server.BaseUrl() << std::endl;
        for (;;) pause();
    } catch (const std::exception& e) {
        std::cerr << "fake_core: " << e.what() << "\n";
        return 1;
    }
}
