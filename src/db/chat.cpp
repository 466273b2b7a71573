/*
 * Stores and reads support-chat rows through the process-wide database handle, with values sent as
 * bound parameters. Writing is a single insert; the history is built from two selects, by customer
 * and by group, merged in memory. Nothing is kept between calls. The readers fill local variables
 * first, so a failure leaves the caller's outputs emptied rather than half filled.
 */
#include "db/chat.hpp"

#include <algorithm>
#include <ctime>

#include "db/database.hpp"
#include "log/log.hpp"
#include "sys/wall_clock.hpp"

namespace db {

namespace {

// Ends before WHERE, so each caller appends its own condition. The names match those in
// DB_FIELDS(ChatMessage); change both together.
constexpr const char* kMessageColumns = "SELECT id, message, last_update, is_admin_origin FROM tech_support_chat";

}  // namespace

bool SetNewMsg(const std::string& message, int64_t clientID) {
    std::string error;
    // group_id is not named here, so the row gets the column's default.
    if (!Handle()->Exec("INSERT INTO tech_support_chat (message, last_update, client_id) VALUES (?, ?, ?)",
                        {message, sys::UnixSeconds(), clientID}, nullptr, &error)) {
        logging::Error(error);
        return false;
    }
    return true;
}

bool GetNewMsgBySid(int64_t msgID, std::string* message, int64_t* groupID, std::string* error, int64_t* clientID) {
    auto fail = [&](const std::string& text) {
        if (message) message->clear();
        if (groupID) *groupID = 0;
        if (clientID) *clientID = 0;
        if (error) *error = text;
        return false;
    };
    Rows rows;
    std::string err;
    if (!Handle()->Query("SELECT message, group_id, client_id FROM tech_support_chat WHERE id = ?", {msgID}, rows, &err)) {
        logging::Info(err);
        return fail(err);
    }
    // Unlike a failed query, a missing row is not logged.
    if (rows.Empty()) return fail(kErrNoRows);
    std::string text;
    int64_t group = 0, client = 0;
    if (!rows.ScanColumn(0, 0, text, &err) || !rows.ScanColumn(0, 1, group, &err) ||
        !rows.ScanColumn(0, 2, client, &err))
        return fail(err);
    if (message) *message = std::move(text);
    if (groupID) *groupID = group;
    if (clientID) *clientID = client;
    return true;
}

bool GetMsgsByUID(int64_t uid, const std::vector<int64_t>& gids, std::vector<ChatMessage>& out, std::string* error) {
    out.clear();
    auto fail = [&](const std::string& text) {
        logging::Info(text);
        out.clear();
        if (error) *error = text;
        return false;
    };
    std::string err;
    std::vector<ChatMessage> own;
    if (!Handle()->Select(std::string(kMessageColumns) + " WHERE client_id = ? ORDER BY last_update ASC", {uid}, own,
                          &err))
        return fail(err);

    std::vector<ChatMessage> grouped;
    // With no ids the query is skipped, since "IN ()" is a syntax error in MySQL.
    if (!gids.empty()) {
        // One placeholder per id; the ids travel as bound parameters.
        std::string placeholders;
        Params params;
        for (int64_t gid : gids) {
            // Three ids give "?, ?, ?".
            placeholders += placeholders.empty() ? "?" : ", ?";
            params.emplace_back(gid);
        }
        if (!Handle()->Select(std::string(kMessageColumns) + " WHERE group_id IN (" + placeholders +
                                  ") ORDER BY last_update ASC",
                              params, grouped, &err))
            return fail(err);
        // No column carries this flag; the query that found the row decides it.
        for (ChatMessage& m : grouped) m.IsSystem = true;
    }

    out = std::move(own);
    out.insert(out.end(), std::make_move_iterator(grouped.begin()), std::make_move_iterator(grouped.end()));
    // Stable, so at equal times the customer's own rows stay first: own 10, 20 and grouped 10, 15
    // become own 10, grouped 10, grouped 15, own 20.
    std::stable_sort(out.begin(), out.end(),
                     [](const ChatMessage& a, const ChatMessage& b) { return a.LastUpdate < b.LastUpdate; });
    return true;
}

}  // namespace db
