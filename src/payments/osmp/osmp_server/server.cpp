#include "payments/osmp/osmp_server/server.hpp"

#include <mutex>
#include <thread>

#include "log/log.hpp"

namespace osmp_server {

namespace {

std::mutex g_mu;
core::PaymentSystems g_last;

void receiveSettings(std::shared_ptr<core::SettingsChannel> channel) {
    for (;;) {
        core::PaymentSystems list = channel->Receive();
        // The agent listeners that follow these settings are applied here.
        std::lock_guard<std::mutex> lock(g_mu);
        g_last = std::move(list);
    }
}

}  // namespace

std::shared_ptr<core::SettingsChannel> Init() {
    auto channel = std::make_shared<core::SettingsChannel>();
    std::thread(receiveSettings, channel).detach();
    return channel;
}

core::PaymentSystems LastReceived() {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_last;
}

}  // namespace osmp_server
