#include "tschat/hub.hpp"

#include <algorithm>
#include <mutex>

#include "json/quote.hpp"
#include "log/log.hpp"

namespace tschat {

namespace {

std::mutex g_timing_mu;
Timing g_timing;

hubStruct* g_hub = nullptr;
std::once_flag g_hub_once;

}  // namespace

Timing CurrentTiming() {
    std::lock_guard lk(g_timing_mu);
    return g_timing;
}

void SetTimingForTests(const Timing& timing) {
    std::lock_guard lk(g_timing_mu);
    g_timing = timing;
}

std::string EchoMessage(const std::string& msg) {
    return "{\"is_admin_origin\":\"false\",\"message\":" + json::Quote(msg) + "}";
}

std::string ReplyMessage(const std::string& msg) {
    return "{\"is_admin_origin\":\"true\",\"is_system\":\"false\",\"message\":" + json::Quote(msg) + "}";
}

std::string GroupMessage(const std::string& msg) {
    return "{\"is_admin_origin\":\"true\",\"is_system\":\"true\",\"message\":" + json::Quote(msg) + "}";
}

hubStruct::hubStruct()
    : task_([this] {
          logging::PrepareThread("chat hub");
          run();
      }) {}

hubStruct::~hubStruct() {
    commands_.Send(Command(Command::Kind::Stop));
    task_.join();
}

void hubStruct::Register(Client c) { commands_.Send(Command(Command::Kind::Register, std::move(c))); }

void hubStruct::Unregister(Client c) { commands_.Send(Command(Command::Kind::Unregister, std::move(c))); }

void hubStruct::SendMessageToClients(int64_t id, const std::string& msg) {
    Command cmd(Command::Kind::ToUser);
    cmd.id = id;
    cmd.msg = std::make_shared<const std::string>(ReplyMessage(msg));
    commands_.Send(std::move(cmd));
}

void hubStruct::SendByGroup(const std::string& msg, int64_t gid) {
    Command cmd(Command::Kind::ToGroup);
    cmd.id = gid;
    cmd.msg = std::make_shared<const std::string>(GroupMessage(msg));
    commands_.Send(std::move(cmd));
}

size_t hubStruct::ClientCount() {
    Command cmd(Command::Kind::Count);
    cmd.count = std::make_shared<std::promise<size_t>>();
    auto result = cmd.count->get_future();
    commands_.Send(std::move(cmd));
    return result.get();
}

// Takes a socket out of the registry and closes its queue; its writer then
// sends a close frame and ends.
void hubStruct::remove(const Client& c) {
    if (clients.erase(c) == 0) return;
    auto user = clientsByID.find(c->clientID);
    if (user != clientsByID.end()) {
        // A later socket opened with the same session id keeps its entry.
        auto entry = user->second.find(c->sid);
        if (entry != user->second.end() && entry->second == c) user->second.erase(entry);
    }
    c->send.Close();
}

// Queues a delivery without ever waiting: a socket whose queue is full has a
// writer that cannot keep up (or is stuck until its write deadline); it is
// dropped rather than holding up every other socket.
void hubStruct::put(const Client& c, const Msg& msg) {
    if (c->send.TryPush(msg) != SendQueue::PushResult::Full) return;
    logging::Warn("Chat socket of user " + std::to_string(c->clientID) + " closed: its send queue is full");
    remove(c);
}

void hubStruct::run() {
    for (;;) {
        Command cmd = commands_.Receive();
        switch (cmd.kind) {
            case Command::Kind::Stop:
                return;
            case Command::Kind::Register: {
                clients.insert(cmd.client);
                clientsByID[cmd.client->clientID][cmd.client->sid] = cmd.client;
                break;
            }
            case Command::Kind::Unregister:
                remove(cmd.client);
                break;
            case Command::Kind::ToUser: {
                auto user = clientsByID.find(cmd.id);
                if (user == clientsByID.end()) {
                    logging::Error("There is no client with id:" + std::to_string(cmd.id));
                    break;
                }
                // Copied: a full queue takes its socket out of the map.
                std::vector<Client> targets;
                for (const auto& [sid, c] : user->second) targets.push_back(c);
                for (const Client& c : targets) put(c, cmd.msg);
                break;
            }
            case Command::Kind::ToGroup: {
                std::vector<Client> targets;
                for (const Client& c : clients)
                    if (cmd.id == 0 || std::find(c->groups.begin(), c->groups.end(), cmd.id) != c->groups.end())
                        targets.push_back(c);
                for (const Client& c : targets) put(c, cmd.msg);
                break;
            }
            case Command::Kind::Count:
                cmd.count->set_value(clients.size());
                break;
        }
    }
}

void Init() {
    std::call_once(g_hub_once, [] { g_hub = new hubStruct();  /* lives as long as the process */ });
}

hubStruct& Hub() {
    Init();
    return *g_hub;
}

void SendMessageToClients(int64_t id, const std::string& msg) { Hub().SendMessageToClients(id, msg); }

void SendByGroup(const std::string& msg, int64_t gid) { Hub().SendByGroup(msg, gid); }

}  // namespace tschat
