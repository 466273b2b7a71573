// A chat socket: the handshake and the socket's reader and writer.

#include <deque>
#include <memory>

#include "core/customer.hpp"
#include "db/chat.hpp"
#include "db/users.hpp"
#include "json/fields.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "session/session.hpp"
#include "tschat/hub.hpp"

namespace tschat {

namespace {

using Clock = std::chrono::steady_clock;

// What the customer sends; other members are ignored.
struct incomingMsg {
    std::string Message;
};
JSON_FIELDS(incomingMsg) { v("message", s.Message); }

// The socket's writer, on its connection's I/O thread: whatever waits in the
// queue leaves in one frame, a ping every pingPeriod, and a close frame once
// the hub has closed the queue. Each frame is due within writeWait.
class Writer : public std::enable_shared_from_this<Writer> {
public:
    explicit Writer(Client c) : c_(std::move(c)), timing_(CurrentTiming()) {}

    void Start() {
        std::weak_ptr<Writer> weak = weak_from_this();
        c_->send.SetWaker([weak] {
            if (auto self = weak.lock()) self->Wake();
        });
        nextPing_ = Clock::now() + timing_.pingPeriod;
        SchedulePing();
        Wake();
    }

private:
    http::ws::Conn& conn() { return *c_->conn; }

    void Wake() {
        conn().RunAt(Clock::time_point{}, [self = shared_from_this()] { self->Pump(); });
    }

    void SchedulePing() {
        conn().RunAt(nextPing_, [self = shared_from_this()] {
            if (self->ended_) return;
            self->nextPing_ += self->timing_.pingPeriod;
            self->pingDue_ = true;
            self->Pump();
            self->SchedulePing();
        });
    }

    void Pump() {
        if (ended_ || busy_) return;
        if (pingDue_) {
            pingDue_ = false;
            return Send(http::ws::MessageType::Ping, "");
        }
        std::deque<Msg> waiting = c_->send.TakeWaiting();
        if (!waiting.empty()) {
            if (std::string broken = conn().WriteError(); !broken.empty()) {
                logging::Error(broken);
                return End();
            }
            std::string frame = *waiting.front();
            for (size_t i = 1; i < waiting.size(); ++i) {
                frame.push_back(newline);
                frame += *waiting[i];
            }
            return Send(http::ws::MessageType::Text, std::move(frame));
        }
        if (c_->send.Closed()) {
            // The hub took the socket out of the registry.
            closing_ = true;
            Send(http::ws::MessageType::Close, "");
        }
    }

    void Send(http::ws::MessageType type, std::string data) {
        busy_ = true;
        conn().Send(type, std::move(data), Clock::now() + timing_.writeWait,
                    [self = shared_from_this()](const std::string& error) {
                        self->busy_ = false;
                        if (!error.empty() || self->closing_) return self->End();
                        self->Pump();
                    });
    }

    void End() {
        if (ended_) return;
        ended_ = true;
        c_->send.Abandon();
        conn().Close();
    }

    const Client c_;
    const Timing timing_;
    Clock::time_point nextPing_;
    bool busy_ = false;
    bool pingDue_ = false;
    bool closing_ = false;
    bool ended_ = false;
};

}  // namespace

void ReadPump(Client c, hubStruct& hub) {
    http::ws::Conn& conn = *c->conn;
    const Timing timing = CurrentTiming();
    conn.SetReadLimit(maxMessageSize);
    conn.SetReadDeadline(Clock::now() + timing.pongWait);
    std::weak_ptr<http::ws::Conn> weak = c->conn;
    conn.SetPongHandler([weak, wait = timing.pongWait](std::string_view) {
        if (auto conn = weak.lock()) conn->SetReadDeadline(Clock::now() + wait);
    });

    // On a worker thread, one message at a time.
    auto onMessage = [c](http::ws::MessageType, std::string data) {
        incomingMsg msg;
        std::string error;
        if (!json::Unmarshal(data, msg, json::Mode::Strict, &error)) {
            logging::Error(error);
            return;
        }
        // Only a customer who is still live writes: once gone (a Warn line),
        // the socket is closed and nothing more is stored; a database that
        // could not tell (an Error line) drops the message.
        switch (db::OwnershipOf(c->clientID, {db::Owned::LiveUser}, "Chat message")) {
            case db::Ownership::Own: break;
            case db::Ownership::NotOwn: c->conn->Close(); return;
            case db::Ownership::Unknown: return;
        }
        // A message the database did not store (logged there) is neither
        // announced to the core nor echoed as sent.
        if (!db::SetNewMsg(msg.Message, c->clientID)) return;
        core::NotifyCoreTechSupportChat(c->clientID);
        // Only the sending socket gets the echo; it waits for room in the queue
        // unless the writer has ended.
        c->send.Push(std::make_shared<const std::string>(EchoMessage(msg.Message)));
    };
    auto onEnd = [c, hub = &hub](const http::ws::ReadError& readError) {
        if (http::ws::IsUnexpectedClose(readError, {http::ws::kCloseGoingAway, http::ws::kCloseAbnormalClosure}))
            logging::Error("error: " + readError.text);
        hub->Unregister(c);
        c->conn->Close();
    };
    conn.StartReading(std::move(onMessage), std::move(onEnd));
}

void WritePump(Client c) { std::make_shared<Writer>(std::move(c))->Start(); }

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
    WritePump(c);
    ReadPump(c, hub);
}

}  // namespace tschat
