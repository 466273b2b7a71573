// A chat socket: the handshake and the socket's reader and writer tasks.

#include <thread>

#include "core/customer.hpp"
#include "db/chat.hpp"
#include "json/fields.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "portal/session.hpp"
#include "tschat/hub.hpp"

namespace tschat {

namespace {

using Clock = std::chrono::steady_clock;

// What the customer sends; other members are ignored.
struct incomingMsg {
    std::string Message;
};
JSON_FIELDS(incomingMsg) { v("message", s.Message); }

}  // namespace

void readPump(Client c, hubStruct& hub) {
    http::ws::Conn& conn = *c->conn;
    const Timing timing = CurrentTiming();
    conn.SetReadLimit(maxMessageSize);
    conn.SetReadDeadline(Clock::now() + timing.pongWait);
    conn.SetPongHandler([&conn, wait = timing.pongWait](std::string_view) { conn.SetReadDeadline(Clock::now() + wait); });

    http::ws::ReadError readError;
    for (;;) {
        http::ws::MessageType type;
        std::string data;
        if (!conn.ReadMessage(&type, &data, &readError)) break;
        incomingMsg msg;
        std::string error;
        if (!json::Unmarshal(data, msg, json::Mode::Strict, &error)) {
            logging::Error(error);
            continue;
        }
        db::SetNewMsg(msg.Message, c->clientID);
        core::NotifyCoreTechSupportChat(c->clientID);
        // Only the sending socket gets the echo; it waits for room in the queue
        // unless the writer has ended.
        c->send.Push(std::make_shared<const std::string>(EchoMessage(msg.Message)));
    }
    if (http::ws::IsUnexpectedClose(readError, {http::ws::kCloseGoingAway, http::ws::kCloseAbnormalClosure}))
        logging::Error("error: " + readError.text);
    hub.Unregister(c);
    conn.Close();
}

void writePump(Client c) {
    http::ws::Conn& conn = *c->conn;
    const Timing timing = CurrentTiming();
    Clock::time_point nextPing = Clock::now() + timing.pingPeriod;
    for (;;) {
        Msg msg;
        SendQueue::PopStatus status = c->send.Pop(&msg, nextPing);
        std::string error;
        if (status == SendQueue::PopStatus::Timeout) {
            nextPing += timing.pingPeriod;
            conn.SetWriteDeadline(Clock::now() + timing.writeWait);
            if (!conn.WriteControl(http::ws::MessageType::Ping, "", &error)) break;
            continue;
        }
        conn.SetWriteDeadline(Clock::now() + timing.writeWait);
        if (status == SendQueue::PopStatus::Closed) {
            // The hub took the socket out of the registry.
            conn.WriteControl(http::ws::MessageType::Close, "", &error);
            break;
        }
        if (std::string broken = conn.WriteError(); !broken.empty()) {
            logging::Error(broken);
            break;
        }
        // Whatever waits in the queue now leaves in the same frame.
        std::string frame = *msg;
        for (const Msg& more : c->send.TakeWaiting()) {
            frame.push_back(newline);
            frame += *more;
        }
        if (!conn.WriteMessage(http::ws::MessageType::Text, frame, &error)) break;
    }
    c->send.Abandon();
    conn.Close();
}

void ServeWs(http::Request& req, http::Response& resp) {
    std::shared_ptr<const db::User> user = portal::SessionUser(req);
    if (!user) {
        logging::Error("Chat socket requested without a session");
        return;
    }

    http::ws::UpgradeOptions options;
    options.read_buffer_size = 4096;
    options.write_buffer_size = 4096;
    std::string sid;
    std::vector<std::string> protocols = req.headers.Values("Sec-Websocket-Protocol");
    if (!protocols.empty()) {
        sid = protocols.front();
        options.response_headers.Set("Sec-Websocket-Protocol", sid);
    } else {
        logging::Error("No Header Sec-WebSocket-Protocol with sid in websocket req");
    }
    std::vector<std::string> keys = req.headers.Values("Sec-Websocket-Key");
    if (!keys.empty()) {
        for (const std::string& key : keys) options.response_headers.Add("Sec-Websocket-Key", key);
    } else {
        logging::Error("No Header Sec-WebSocket-Key in websocket req");
    }

    std::string error;
    std::shared_ptr<http::ws::Conn> conn = http::ws::Upgrade(req, resp, options, &error);
    if (!conn) {
        logging::Error(error);
        return;
    }

    std::vector<int64_t> groups = user->Groups;
    groups.push_back(0);
    auto c = std::make_shared<clientWS>(sid, user->ID, std::move(groups), std::move(conn));
    hubStruct& hub = Hub();
    hub.Register(c);
    std::thread(writePump, c).detach();
    std::thread(readPump, c, std::ref(hub)).detach();
}

}  // namespace tschat
