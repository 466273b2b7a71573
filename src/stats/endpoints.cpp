#include "stats/endpoints.hpp"

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/stats.hpp"
#include "http/message.hpp"
#include "json/json.hpp"
#include "log/log.hpp"
#include "runtime/fiber.hpp"
#include "session/reply.hpp"
#include "session/session.hpp"
#include "stats/period.hpp"
#include "stats/report_cache.hpp"
#include "sys/wall_clock.hpp"

namespace stats {

namespace {

// Lines of /statistics at most.
constexpr size_t kRecentLinesShown = 100;

// The session's customer; the session check always attaches one, a request
// without it is refused like a missing session.
std::shared_ptr<const db::User> customer(const http::Request& req, http::Response& resp) {
    auto user = portal::SessionUser(req);
    if (!user) {
        resp.status = 401;
        resp.body = "{\"error\":\"Request is not permitted\"}\n";
    }
    return user;
}

// The request's period; on a refusal the 400 reply is written.
std::optional<Period> period(const http::Request& req, http::Response& resp) {
    Period p;
    std::string message;
    if (!ReadPeriod(portal::FirstQueryValue(req, "range"), portal::FirstQueryValue(req, "start_date"),
                    portal::FirstQueryValue(req, "end_date"), sys::UnixSeconds(), p,
                    &message)) {
        portal::SendBadRequest(resp, message);
        return std::nullopt;
    }
    return p;
}

// Rows encoded where the handler runs at most, about a millisecond of work:
// a longer list is encoded on a worker, so that a fiber does not hold its loop
// meanwhile.
constexpr size_t kRowsEncodedInPlace = 1000;

// As WriteJSON writes a list that is not empty, a share of kRowsEncodedInPlace
// rows at a time: between two shares a fiber lets its loop run what is ready.
template <class T>
void writeListInShares(http::Response& resp, const std::vector<T>& rows) {
    std::string out = "[", one, error;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (i > 0 && i % kRowsEncodedInPlace == 0) runtime::fiber::Yield();
        if (!json::Marshal(rows[i], one, &error)) {
            logging::Error(error);
            return;
        }
        if (i > 0) out.push_back(',');
        out += one;
    }
    out += "]\n";
    resp.status = 200;
    resp.body = std::move(out);
}

// 200 with the list; an empty one is [].
template <class T>
void writeList(http::Response& resp, const std::vector<T>& rows) {
    portal::SetJsonContentType(resp);
    if (rows.size() <= kRowsEncodedInPlace) return portal::WriteJSON(resp, rows, json::kEmptyArray);
    // Outside a fiber RunOffLoop runs the encoding here; when no worker takes
    // it, the fiber encodes it in shares.
    if (runtime::fiber::RunOffLoop([&] { portal::WriteJSON(resp, rows, json::kEmptyArray); })) return;
    writeListInShares(resp, rows);
}

// The frame of the endpoints that take a period: the customer, the period,
// then the rows: read(user, period, rows, error) fills the rows from the
// cache or the database. A query that failed is never shown as no rows: 400
// {"error":"Internal error"} and an Error line naming the statistics.
template <class Row, class Read>
void withPeriod(http::Request& req, http::Response& resp, const char* what, Read read) {
    auto user = customer(req, resp);
    if (!user) return;
    auto p = period(req, resp);
    if (!p) return;
    std::vector<Row> rows;
    std::string error;
    if (!read(*user, *p, rows, error))
        return portal::SendDatabaseFailure(resp, std::string(what) + " not read", error);
    writeList(resp, rows);
}

}  // namespace

void GetStatistics(http::Request& req, http::Response& resp) {
    auto user = customer(req, resp);
    if (!user) return;
    std::optional<std::vector<db::Statistics>> lines;
    std::string error;
    if (IsDone()) {
        lines = FetchStatsViaUser(*user, &error);
        if (!error.empty()) return portal::SendDatabaseFailure(resp, "Statistics not read", error);
    } else if (!db::GetUserStatistics(*user, lines, &error)) {
        return portal::SendDatabaseFailure(resp, "Statistics not read", error);
    }
    if (lines && lines->size() > kRecentLinesShown) lines->resize(kRecentLinesShown);
    portal::SetJsonContentType(resp);
    portal::WriteJSON(resp, lines, json::kEmptyArray);
}

void GetFullStatistics(http::Request& req, http::Response& resp) {
    withPeriod<db::Statistics>(req, resp, "Full statistics", [](const db::User& user, const Period& p, auto& rows,
                                                                std::string& error) {
        if (IsDone()) {
            rows = FetchFullStatsViaUser(user, p.Key, p.Range, &error);
            return error.empty();
        }
        return db::GetFullUserStatistics(user, p.Range, rows, &error);
    });
}

void GetBlockStatistics(http::Request& req, http::Response& resp) {
    withPeriod<db::BlockStatistics>(req, resp, "Block statistics", [](const db::User& user, const Period& p,
                                                                      auto& rows, std::string& error) {
        if (IsDone()) {
            rows = FetchBlockViaUser(user, p.Key, p.Range, &error);
            return error.empty();
        }
        return db::GetUserBlockStatistics(user.ID, p.Range, rows, &error);
    });
}

void GetSessionsStatistics(http::Request& req, http::Response& resp) {
    withPeriod<db::SessionStatistics>(req, resp, "Session statistics", [](const db::User& user, const Period& p,
                                                                          auto& rows, std::string& error) {
        if (IsDone()) {
            rows = FetchSessionsViaUser(user, p.Key, p.Range, &error);
            return error.empty();
        }
        return db::GetUserSessions(user.ID, p.Range, rows, &error);
    });
}

void GetTrafficStatistics(http::Request& req, http::Response& resp) {
    withPeriod<db::TrafficStat>(req, resp, "Traffic statistics",
                                [](const db::User& user, const Period& p, auto& rows, std::string& error) {
                                    return db::GetUserTrafficStat(user, p.Range, rows, &error);
                                });
}

void GetTelephony(http::Request& req, http::Response& resp) {
    withPeriod<db::TelephonyStat>(req, resp, "Call statistics",
                                  [](const db::User& user, const Period& p, auto& rows, std::string& error) {
                                      return db::GetTelephonyReports(user, p.Range, rows, &error);
                                  });
}

}  // namespace stats
