#include "stats/endpoints.hpp"

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/stats.hpp"
#include "http/message.hpp"
#include "runtime/fiber.hpp"
#include "session/reply.hpp"
#include "session/session.hpp"
#include "stats/period.hpp"
#include "stats/report_cache.hpp"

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
                    portal::FirstQueryValue(req, "end_date"), static_cast<int64_t>(std::time(nullptr)), p,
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

// 200 with the list; an empty one is [].
template <class T>
void writeList(http::Response& resp, const std::vector<T>& rows) {
    portal::SetJsonContentType(resp);
    // Outside a fiber RunOffLoop runs the encoding here; when no worker takes
    // it, it is done here as well.
    if (rows.size() > kRowsEncodedInPlace &&
        runtime::fiber::RunOffLoop([&] { portal::WriteJSON(resp, rows, json::kEmptyArray); }))
        return;
    portal::WriteJSON(resp, rows, json::kEmptyArray);
}

// The frame of the endpoints that take a period: the customer, the period,
// then the rows (a failed query has logged itself and counts as none).
template <class Handler>
void withPeriod(http::Request& req, http::Response& resp, Handler rows) {
    auto user = customer(req, resp);
    if (!user) return;
    auto p = period(req, resp);
    if (!p) return;
    writeList(resp, rows(*user, *p));
}

}  // namespace

void GetStatistics(http::Request& req, http::Response& resp) {
    auto user = customer(req, resp);
    if (!user) return;
    std::optional<std::vector<db::Statistics>> lines;
    if (IsDone()) {
        lines = FetchStatsViaUser(*user);
    } else {
        db::GetUserStatistics(*user, lines, nullptr);
    }
    if (lines && lines->size() > kRecentLinesShown) lines->resize(kRecentLinesShown);
    portal::SetJsonContentType(resp);
    portal::WriteJSON(resp, lines, json::kEmptyArray);
}

void GetFullStatistics(http::Request& req, http::Response& resp) {
    withPeriod(req, resp, [](const db::User& user, const Period& p) {
        if (IsDone()) return FetchFullStatsViaUser(user, p.Key, p.Range);
        std::vector<db::Statistics> rows;
        db::GetFullUserStatistics(user, p.Range, rows, nullptr);
        return rows;
    });
}

void GetBlockStatistics(http::Request& req, http::Response& resp) {
    withPeriod(req, resp, [](const db::User& user, const Period& p) {
        if (IsDone()) return FetchBlockViaUser(user, p.Key, p.Range);
        std::vector<db::BlockStatistics> rows;
        db::GetUserBlockStatistics(user.ID, p.Range, rows, nullptr);
        return rows;
    });
}

void GetSessionsStatistics(http::Request& req, http::Response& resp) {
    withPeriod(req, resp, [](const db::User& user, const Period& p) {
        if (IsDone()) return FetchSessionsViaUser(user, p.Key, p.Range);
        std::vector<db::SessionStatistics> rows;
        db::GetUserSessions(user.ID, p.Range, rows, nullptr);
        return rows;
    });
}

void GetTrafficStatistics(http::Request& req, http::Response& resp) {
    withPeriod(req, resp, [](const db::User& user, const Period& p) {
        std::vector<db::TrafficStat> rows;
        db::GetUserTrafficStat(user, p.Range, rows, nullptr);
        return rows;
    });
}

void GetTelephony(http::Request& req, http::Response& resp) {
    withPeriod(req, resp, [](const db::User& user, const Period& p) {
        std::vector<db::TelephonyStat> rows;
        db::GetTelephonyReports(user, p.Range, rows, nullptr);
        return rows;
    });
}

}  // namespace stats
