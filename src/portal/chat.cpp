/*
 * Moves tech-support chat between customers, the database and the tschat hub. A customer's socket
 * request is handed to the hub, and the history is read from the database as JSON for the user of
 * the session. A notification names a stored message by id; its text and group are read from the
 * database and then go to the hub, for one client or for a group.
 */
#include "portal/chat.hpp"

#include <optional>

#include "http/message.hpp"
#include "text/strconv.hpp"
#include "db/chat.hpp"
#include "log/log.hpp"
#include "session/reply.hpp"
#include "session/session.hpp"
#include "tschat/hub.hpp"

namespace portal {

void PostChatMsg(http::Request& req, http::Response& resp) { tschat::ServeWs(req, resp); }

void GetNewChatMsgs(http::Request& req, http::Response& resp) {
    SetJsonContentType(resp);
    std::shared_ptr<const db::User> user = SessionUser(req);
    if (!user) {
        portal::SendBadRequest(resp, "Request is not permitted");
        return;
    }
    std::vector<int64_t> groups = user->Groups;
    // Group 0 joins the customer's own groups in a local copy, so the shared user record stays
    // unchanged: groups 3 and 5 are searched as 3, 5 and 0.
    groups.push_back(0);
    std::vector<db::ChatMessage> messages;
    std::string error;
    // No message is an empty list; a failure is the database's.
    if (!db::GetMsgsByUID(user->ID, groups, messages, &error))
        return SendDatabaseFailure(resp, "Chat messages not read", error);
    WriteJSON(resp, messages, json::kEmptyArray);
}

void NotifyChat(http::Request& req, http::Response& resp) {
    // The acknowledgements are plain text under this content type.
    SetJsonContentType(resp);
    std::optional<std::string> messageID = FirstQueryValue(req, "MessageID");
    if (!messageID) {
        logging::Info("fail to get query parameter MessageID");
        resp.status = 400;
        resp.body = "fail to get query parameter MessageID";
        return;
    }
    std::optional<std::string> clientID = FirstQueryValue(req, "clientID");
    if (!clientID) {
        logging::Info("fail to get query parameter clientID");
        resp.status = 400;
        resp.body = "fail to get query parameter clientID";
        return;
    }
    int64_t client = 0;
    std::string error;
    if (!text::ParseInt(*clientID, client, &error)) {
        logging::Error("clientID param is not a number" + error);
        resp.status = 200;
        return;
    }
    int64_t msgID = 0;
    // A MessageID that is not a number is looked up as 0 instead of being refused; the log lines
    // and the reply still quote the text received.
    if (!text::ParseInt(*messageID, msgID, nullptr)) msgID = 0;

    std::string message;
    int64_t groupID = 0, owner = 0;
    // A found message is routed by its group: -1 goes to its owner alone, anything else to the
    // group. With group -1 and owner 7, clientID=7 is sent the message and clientID=8 only logged;
    // with group 4 the clientID plays no part.
    if (!db::GetNewMsgBySid(msgID, &message, &groupID, &error, &owner)) {
        if (!db::IsNoRows(error)) {
            // Nothing was delivered: the core hears so, not "sended".
            logging::Error("Chat push of message " + *messageID + " not delivered, the message could not be read: " +
                           error);
            resp.status = 400;
            resp.body = kInternalError;
            return;
        }
        logging::Error("Fail to get msg id " + *messageID + "from DB");
    } else if (groupID == -1 && owner != client) {
        // A reply to one customer reaches that customer only, whoever the
        // caller names: this endpoint is outside the session check.
        logging::Error("Chat message " + std::to_string(msgID) + " belongs to customer " + std::to_string(owner) +
                       ", not delivered to customer " + std::to_string(client));
    } else if (groupID == -1) {
        tschat::SendMessageToClients(client, message);
    } else {
        tschat::SendByGroup(message, groupID);
    }
    resp.status = 200;
    resp.body = "message with msg id " + *messageID + "is sended";
}

}  // namespace portal
