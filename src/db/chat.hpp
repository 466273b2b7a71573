#pragma once
// The tech-support chat's messages in the billing database's table
// tech_support_chat: a customer's own messages, support's replies to one
// customer (group_id -1) and support's messages to a group (group_id > 0) or
// to every customer (group_id 0).

#include <cstdint>
#include <string>
#include <vector>

#include "db/fields.hpp"
#include "json/fields.hpp"

namespace db {

// One message of a customer's history.
struct ChatMessage {
    int64_t ID = 0;
    std::string Message;
    int64_t LastUpdate = 0;  // Unix seconds
    bool IsAdminOrigin = false;
    bool IsSystem = false;  // found by group rather than by the customer's id; no column
};

DB_FIELDS(ChatMessage) {
    v("id", s.ID);
    v("message", s.Message);
    v("last_update", s.LastUpdate);
    v("is_admin_origin", s.IsAdminOrigin);
}

JSON_FIELDS(ChatMessage) {
    v("id", s.ID);
    v("message", s.Message);
    v("last_update", s.LastUpdate);
    v("is_admin_origin", s.IsAdminOrigin);
    v("is_system", s.IsSystem);
}

// Stores a customer's message, written now. A failure is logged; false then.
bool SetNewMsg(const std::string& message, int64_t clientID);

// The text and group id of the message with that id. A missing row is the
// no-rows error; only a failed query is logged.
// clientID, when given, receives the customer the message was written to or for.
bool GetNewMsgBySid(int64_t msgID, std::string* message, int64_t* groupID, std::string* error,
                    int64_t* clientID = nullptr);

// The customer's history: rows of the customer (IsSystem false) and rows for
// any of the groups in gids (IsSystem true), by LastUpdate ascending. Empty,
// not an error, when there are none.
bool GetMsgsByUID(int64_t uid, const std::vector<int64_t>& gids, std::vector<ChatMessage>& out, std::string* error);

}  // namespace db
