#pragma once
// The tech-support chat's sockets: the hub, the only keeper of the registry of
// open chat sockets, and per socket a reader and a writer. The reader and the
// writer live on the server's event loop and hold no thread of their own; the
// reader hands each message to a worker thread (it stores the message and
// tells the core).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "concurrent/channel.hpp"
#include "http/message.hpp"
#include "http/websocket.hpp"
#include "tschat/queue.hpp"

namespace tschat {

// Fixed settings of a chat socket.
inline constexpr size_t maxMessageSize = 4096;  // largest message accepted from the customer
inline constexpr size_t sendQueueSize = 256;    // outgoing messages waiting for the writer
inline constexpr char newline = '\n';           // between messages sent in one frame

struct Timing {
    std::chrono::milliseconds pongWait{60000};    // read deadline, renewed by each pong
    std::chrono::milliseconds pingPeriod{54000};  // interval of the writer's pings
    std::chrono::milliseconds writeWait{10000};   // write deadline of each frame
};
Timing CurrentTiming();
// Shorter timings let tests watch the deadlines work; sockets opened later use them.
void SetTimingForTests(const Timing& timing);

// One open chat socket.
struct clientWS {
    clientWS(std::string sid, int64_t clientID, std::vector<int64_t> groups, std::shared_ptr<http::ws::Conn> conn)
        : sid(std::move(sid)), clientID(clientID), groups(std::move(groups)), conn(std::move(conn)) {}

    const std::string sid;              // from Sec-Websocket-Protocol; "" without it
    const int64_t clientID;             // the customer's user id
    const std::vector<int64_t> groups;  // the customer's groups, then 0
    const std::shared_ptr<http::ws::Conn> conn;
    SendQueue send{sendQueueSize};
};
using Client = std::shared_ptr<clientWS>;

// The three kinds of message a customer's socket receives.
std::string EchoMessage(const std::string& msg);   // the customer's own message
std::string ReplyMessage(const std::string& msg);  // support's reply to the customer
std::string GroupMessage(const std::string& msg);  // support's message to a group or to all

class hubStruct {
public:
    hubStruct();   // starts the hub's task
    ~hubStruct();  // ends it
    hubStruct(const hubStruct&) = delete;
    hubStruct& operator=(const hubStruct&) = delete;

    // Each waits until the hub's task has taken it.
    void Register(Client c);
    void Unregister(Client c);
    // Deliveries of support's messages; the message is encoded once here.
    void SendMessageToClients(int64_t id, const std::string& msg);
    void SendByGroup(const std::string& msg, int64_t gid);

    // Sockets in the registry (read by the hub's task).
    size_t ClientCount();

private:
    struct Command {
        enum class Kind { Register, Unregister, ToUser, ToGroup, Count, Stop };
        explicit Command(Kind kind, Client client = nullptr) : kind(kind), client(std::move(client)) {}
        Kind kind;
        Client client;
        int64_t id = 0;
        Msg msg;
        std::shared_ptr<std::promise<size_t>> count;
    };

    void run();
    void put(const Client& c, const Msg& msg);
    void remove(const Client& c);

    // Read and changed by the hub's task only.
    std::map<int64_t, std::map<std::string, Client>> clientsByID;
    std::set<Client> clients;

    concurrent::Channel<Command> commands_;
    std::thread task_;
};

// The process-wide hub, created with its task by Init (once).
void Init();
hubStruct& Hub();

void SendMessageToClients(int64_t id, const std::string& msg);
void SendByGroup(const std::string& msg, int64_t gid);

// The WebSocket handshake of a chat socket behind the session check; starts
// the socket's writer and reader.
void ServeWs(http::Request& req, http::Response& resp);

// Start the socket's reader and its writer; each returns at once. The reader
// ends by taking the socket out of the hub and closing it; the writer ends
// when a write fails or once the hub has closed its queue (with a close frame).
void ReadPump(Client c, hubStruct& hub);
void WritePump(Client c);

}  // namespace tschat
