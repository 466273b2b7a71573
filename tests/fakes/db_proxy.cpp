#include "fakes/db_proxy.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "fakes/db_handle.hpp"
#include "fakes/process.hpp"

namespace testenv {

namespace {

// The client's commands the proxy reads.
constexpr unsigned char kQuery = 0x03, kChangeUser = 0x11, kPrepare = 0x16, kExecute = 0x17, kClose = 0x19,
                        kResetConnection = 0x1f;
// Capability flags of the client's handshake answer that end the reading.
constexpr uint32_t kClientCompress = 0x20, kClientSsl = 0x800;
// The statement id an EXECUTE names for "the one just prepared".
constexpr uint32_t kLastPrepared = 0xffffffff;

uint32_t LittleEndian(std::string_view s, size_t at, size_t bytes) {
    uint32_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
    return v;
}

// Whole packets (header included) out of a byte stream, as they complete.
struct Framer {
    std::string pending;
    // Appends the bytes and hands each whole packet to f; false as soon as f
    // is (the rest stays unread).
    template <class F>
    bool Feed(const char* data, size_t n, F f) {
        pending.append(data, n);
        size_t at = 0;
        bool ok = true;
        while (ok && pending.size() - at >= 4) {
            const size_t size = 4 + LittleEndian(pending, at, 3);
            if (pending.size() - at < size) break;
            ok = f(std::string_view(pending).substr(at, size));
            at += size;
        }
        pending.erase(0, at);
        return ok;
    }
};

std::string ErrorPacket(unsigned char seq, const StatementProxy::Rule& rule) {
    std::string payload = "\xff";
    payload += static_cast<char>(rule.errorCode & 0xff);
    payload += static_cast<char>((rule.errorCode >> 8) & 0xff);
    payload += '#' + (rule.sqlState + "HY000").substr(0, 5) + rule.message;
    std::string packet;
    for (int i = 0; i < 3; ++i) packet += static_cast<char>((payload.size() >> (8 * i)) & 0xff);
    packet += static_cast<char>(seq);
    return packet + payload;
}

}  // namespace

StatementProxy::StatementProxy() : StatementProxy([] {
    const char* host = std::getenv("PORTAL_TEST_DB_HOST");
    return std::string(host ? host : "127.0.0.1");
}(), [] {
    const char* port = std::getenv("PORTAL_TEST_DB_PORT");
    return port ? std::atoi(port) : 3306;
}()) {}

StatementProxy::StatementProxy(const std::string& host, int port) {
    relay_ = std::make_unique<LoopbackRelay>(host, port, FreePort(),
                                             [this](int client, int server) { serve(client, server); });
}

StatementProxy::~StatementProxy() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
    }
    changed_.notify_all();
    relay_.reset();
}

db::Options StatementProxy::PoolOptions(const TestDatabase& tdb) const {
    db::Options options = testenv::PoolOptions(tdb);
    options.host = "127.0.0.1";
    options.port = std::to_string(Port());
    return options;
}

std::map<std::string, std::string> StatementProxy::Settings(const TestDatabase& tdb) const {
    auto settings = tdb.Settings();
    settings["db_host"] = "127.0.0.1";
    settings["db_port"] = std::to_string(Port());
    return settings;
}

StatementProxy::RuleId StatementProxy::Add(Rule rule) {
    std::lock_guard<std::mutex> lock(mu_);
    rules_[next_] = std::make_shared<RuleState>(RuleState{std::move(rule)});
    return next_++;
}

void StatementProxy::Remove(RuleId id) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = rules_.find(id);
        if (it == rules_.end()) return;
        it->second->released = true;
        rules_.erase(it);
    }
    changed_.notify_all();
}

void StatementProxy::Release(RuleId id) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = rules_.find(id);
        if (it != rules_.end()) it->second->released = true;
    }
    changed_.notify_all();
}

int StatementProxy::Arrived(RuleId id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = rules_.find(id);
    return it == rules_.end() ? 0 : it->second->arrived;
}

bool StatementProxy::WaitArrived(RuleId id, std::chrono::milliseconds timeout, int count) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, timeout, [&] {
        auto it = rules_.find(id);
        return it != rules_.end() && it->second->arrived >= count;
    });
}

StatementProxy::Match StatementProxy::match(const std::string& sql, bool prepare) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [id, state] : rules_) {
        const Rule& r = state->rule;
        if (r.prepare != prepare || sql.find(r.contains) == std::string::npos) continue;
        if (r.times > 0 && state->arrived >= r.times) continue;  // spent
        if (++state->seen <= r.skip) continue;
        ++state->arrived;
        changed_.notify_all();
        return {r, state};
    }
    return {};
}

void StatementProxy::hold(const Match& m) {
    std::unique_lock<std::mutex> lock(mu_);
    auto over = [&] { return m.state->released || stopping_; };
    if (m.rule.delay.count() > 0) {
        changed_.wait_for(lock, m.rule.delay, over);
    } else {
        changed_.wait(lock, over);
    }
}

void StatementProxy::serve(int client, int server) {
    Framer fromClient, fromServer;
    bool raw = false;         // TLS or compression asked for: bytes only
    bool answered = false;    // the client's handshake answer seen
    std::map<uint32_t, std::string> prepared;  // statement id: its text
    std::string lastPrepared;
    std::optional<std::string> preparing;  // a PREPARE sent, the server's answer awaited
    auto forward = [&](std::string_view packet) { return SendAll(server, packet.data(), packet.size()); };

    // One client packet: a command (sequence id 0) is matched and acted on;
    // false ends the connection.
    auto fromClientPacket = [&](std::string_view packet) {
        if (!answered) {
            answered = true;
            const uint32_t flags = packet.size() >= 8 ? LittleEndian(packet, 4, 4) : 0;
            raw = (flags & (kClientSsl | kClientCompress)) != 0;
        }
        if (raw || packet.size() < 5 || packet[3] != 0) return forward(packet);
        const auto command = static_cast<unsigned char>(packet[4]);
        std::optional<std::string> sql;
        if (command == kQuery || command == kPrepare) sql = std::string(packet.substr(5));
        if ((command == kExecute || command == kClose) && packet.size() >= 9) {
            const uint32_t id = LittleEndian(packet, 5, 4);
            auto it = prepared.find(id);
            if (command == kClose && it != prepared.end()) prepared.erase(it);
            if (command == kExecute && id == kLastPrepared) sql = lastPrepared;
            if (command == kExecute && it != prepared.end()) sql = it->second;
        }
        if (command == kChangeUser || command == kResetConnection) prepared.clear();

        const Match m = sql ? match(*sql, command == kPrepare) : Match{};
        const Action action = m.state ? m.rule.action : Action::Pass;
        if (action == Action::Fail) {
            const std::string error = ErrorPacket(1, m.rule);  // the answer to the command's packet 0
            return SendAll(client, error.data(), error.size());
        }
        if (action == Action::DropStatement) return false;
        if (action == Action::DelayStatement) hold(m);
        if (command == kPrepare) preparing = sql;
        if (!forward(packet)) return false;
        if (action == Action::HoldReply) hold(m);
        if (action == Action::DropReply) {
            // Once the server begins its answer, the statement has run.
            pollfd fd{server, POLLIN, 0};
            while (::poll(&fd, 1, -1) < 0 && errno == EINTR) {
            }
            return false;
        }
        return true;
    };
    // One server packet: the first after a PREPARE gives the statement id.
    auto fromServerPacket = [&](std::string_view packet) {
        if (preparing && packet.size() >= 9 && packet[4] == 0) {
            lastPrepared = *preparing;
            prepared[LittleEndian(packet, 5, 4)] = *preparing;
        }
        preparing.reset();
        return true;
    };

    char buf[65536];
    for (;;) {
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) {
            const ssize_t n = ::recv(server, buf, sizeof buf, 0);
            if (n <= 0 || !SendAll(client, buf, static_cast<size_t>(n))) return;
            if (!raw) fromServer.Feed(buf, static_cast<size_t>(n), fromServerPacket);
        }
        if (fds[0].revents != 0) {
            const ssize_t n = ::recv(client, buf, sizeof buf, 0);
            if (n <= 0) return;
            if (raw) {
                if (!SendAll(server, buf, static_cast<size_t>(n))) return;
                continue;
            }
            if (!fromClient.Feed(buf, static_cast<size_t>(n), fromClientPacket)) return;
            if (raw) {
                // Past the packet that asked for TLS or compression: bytes as they come.
                if (!forward(fromClient.pending)) return;
                fromClient.pending.clear();
            }
        }
    }
}

}  // namespace testenv
