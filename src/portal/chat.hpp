#pragma once
// The tech-support chat's endpoints: the customer's socket and history behind
// the session check, and the core's announcement of a message of support.

#include "http/message.hpp"

namespace portal {

// /customer_api/auth/chat: the customer's chat socket.
void PostChatMsg(http::Request& req, http::Response& resp);
// /customer_api/auth/chat_msgs: the customer's history; a history the
// database could not read is 400 {"error":"Internal error"}, not an empty one.
void GetNewChatMsgs(http::Request& req, http::Response& resp);
// GET /customer_api/notify_ts_chat?MessageID=..&clientID=..: the core tells of
// a message of support written to the chat table. A message that is not
// there is logged and acknowledged as before; one the database could not
// read is answered 400 "Internal error" (plain text) with an Error line.
void NotifyChat(http::Request& req, http::Response& resp);

}  // namespace portal
