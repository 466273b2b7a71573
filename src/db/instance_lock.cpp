#include "db/instance_lock.hpp"

#include <mysql.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <utility>

#include "db/begun_moves.hpp"
#include "db/driver/native.hpp"
#include "log/log.hpp"
#include "text/random.hpp"
#include "text/short_hash.hpp"

namespace db {

namespace {

constexpr const char* kNamePrefix = "orvex_customer_portal:";
constexpr std::size_t kMaxNameLength = 64;
// Each lock session also holds a lock of its own, named with this and a
// random text drawn when it is opened: whichever session holds that name is
// that session, on the database server's present run. Connection ids prove
// nothing: a restarted server numbers its connections from 1 again.
constexpr const char* kMarkPrefix = kSessionMarkPrefix;
constexpr int kMarkLetters = kSessionMarkLetters;

// Seconds a connection may take to open, and a reply to come (a GET_LOCK
// asks for at most kAskSeconds of waiting at a time, well within it).
constexpr unsigned kConnectTimeout = 10;
constexpr unsigned kReplyTimeout = 30;
constexpr int kAskSeconds = 10;
// The keeper: a look at the socket this often, a ping this often.
constexpr int kLookMs = 1000;
constexpr auto kPingEvery = std::chrono::seconds(30);
// Taking the lock again: how long one try waits for it (the lost session may
// take a moment to end), and the pause between tries, drawn from this range
// (credits wait for the lock: it is taken again soon after the database
// answers, without every try landing in step with another's).
constexpr int kRetakeSeconds = 5;
constexpr int kRetryPauseMinMs = 100;
constexpr int kRetryPauseMaxMs = 250;

using driver::ErrorText;

// The lock's connection: blocking calls, bounded by the time-outs above.
struct Session {
    MYSQL* mysql = nullptr;
    unsigned long id = 0;
    std::string mark;      // the name of the session's own lock
    unsigned failure = 0;  // the error code of the last open that failed (0: none given)

    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() { close(); }

    void close() {
        if (mysql != nullptr) mysql_close(mysql);
        mysql = nullptr;
        id = 0;
        mark.clear();
    }

    bool open(const Options& o, std::string* error) {
        close();
        failure = 0;
        driver::InitLibrary();
        unsigned port = 0;
        if (!driver::ParsePort(o.port, port, error)) return false;
        mysql = mysql_init(nullptr);
        if (mysql == nullptr) {
            *error = "mysql_init failed: out of memory";
            return false;
        }
        unsigned protocol = MYSQL_PROTOCOL_TCP;
        mysql_options(mysql, MYSQL_OPT_PROTOCOL, &protocol);
        my_bool reconnect = 0;  // a silent reconnect would drop the lock unnoticed
        mysql_options(mysql, MYSQL_OPT_RECONNECT, &reconnect);
        mysql_options(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &kConnectTimeout);
        mysql_options(mysql, MYSQL_OPT_READ_TIMEOUT, &kReplyTimeout);
        mysql_options(mysql, MYSQL_OPT_WRITE_TIMEOUT, &kReplyTimeout);
        if (mysql_real_connect(mysql, o.host.c_str(), o.user.c_str(), o.password.c_str(),
                               o.database.empty() ? nullptr : o.database.c_str(), port, nullptr, 0) == nullptr) {
            *error = ErrorText(mysql);
            failure = mysql_errno(mysql);
            close();
            return false;
        }
        id = mysql_thread_id(mysql);
        // The session's own lock, before the instance lock.
        const std::string own = kMarkPrefix + text::RandStringRunes(kMarkLetters);
        std::optional<int64_t> got;
        if (!getLock(own, 0, got, error)) {
            close();
            return false;
        }
        if (!got || *got != 1) {
            *error = "GET_LOCK(" + own + ") was not granted";
            close();
            return false;
        }
        mark = own;
        return true;
    }

    // A statement of one row and one column: its integer, nullopt for NULL.
    bool ask(const std::string& sql, std::optional<int64_t>& out, std::string* error) {
        out.reset();
        if (mysql_real_query(mysql, sql.data(), sql.size()) != 0) {
            *error = ErrorText(mysql);
            return false;
        }
        MYSQL_RES* res = mysql_store_result(mysql);
        if (res == nullptr) {
            *error = mysql_errno(mysql) != 0 ? ErrorText(mysql) : "no result";
            return false;
        }
        MYSQL_ROW row = mysql_fetch_row(res);
        if (row != nullptr && row[0] != nullptr) {
            int64_t value = 0;
            const char* text = row[0];
            const char* end = text + std::char_traits<char>::length(text);
            if (std::from_chars(text, end, value).ptr == end) out = value;
        }
        mysql_free_result(res);
        return true;
    }

    // A statement without a result set.
    bool exec(const std::string& sql, std::string* error) {
        if (mysql_real_query(mysql, sql.data(), sql.size()) == 0) return true;
        *error = ErrorText(mysql);
        return false;
    }

    // Raises the fence for this taking of the lock (db/begun_moves.hpp): the
    // writes of every earlier holder that begin money, sent from now on,
    // match nothing; those under way are waited for.
    bool raiseFence(const std::string& heldBy, std::string* error) {
        std::optional<int64_t> generation;
        if (!exec(RaiseFenceStatement(quoted(heldBy)), error) || !ask(kFenceGenerationStatement, generation, error))
            return false;
        if (!generation || *generation <= 0) {
            *error = "the fence's generation was not read";
            return false;
        }
        SetFenceGeneration(*generation);
        return true;
    }

    // The name as an SQL string literal.
    std::string quoted(const std::string& name) {
        std::string buf(name.size() * 2 + 1, '\0');
        const unsigned long n = mysql_real_escape_string(mysql, buf.data(), name.data(), name.size());
        buf.resize(n);
        return "'" + buf + "'";
    }

    bool getLock(const std::string& name, int seconds, std::optional<int64_t>& got, std::string* error) {
        return ask("SELECT GET_LOCK(" + quoted(name) + ", " + std::to_string(seconds) + ")", got, error);
    }
};

}  // namespace

std::string InstanceLockName(const std::string& database) {
    std::string name = kNamePrefix + database;
    if (name.size() > kMaxNameLength) name = name.substr(0, kMaxNameLength - 17) + ":" + text::ShortHash(name);
    return name;
}

struct InstanceLock::State {
    Options options;
    std::string name;
    InstanceLockWatch watch;
    Session session;
    // The marks of the sessions this process opened for the lock that may
    // still live: one the database server still counts as the holder after
    // it was lost is ended before a retake. A mark nobody holds is of a
    // session that has ended for good, and is forgotten.
    std::set<std::string> mine;

    std::mutex mu;
    std::condition_variable stopped;
    bool stop = false;  // under mu
    std::thread keeper;

    bool stopping() {
        std::lock_guard<std::mutex> lock(mu);
        return stop;
    }
    // Sleeps for the pause or until the stop; false when stopping.
    bool pause(std::chrono::steady_clock::duration d) {
        std::unique_lock<std::mutex> lock(mu);
        return !stopped.wait_for(lock, d, [&] { return stop; });
    }

    bool open(std::string* error) {
        if (!session.open(options, error)) return false;
        mine.insert(session.mark);
        return true;
    }

    // Whether the session `holder` is one this process opened, on the
    // database server's present run: it holds the mark of one of them.
    // nullopt when that could not be told.
    std::optional<bool> ours(int64_t holder, std::string* error) {
        bool found = false;
        for (auto it = mine.begin(); it != mine.end();) {
            std::optional<int64_t> at;
            if (!session.ask("SELECT IS_USED_LOCK(" + session.quoted(*it) + ")", at, error)) return std::nullopt;
            if (!at) {
                it = mine.erase(it);
                continue;
            }
            if (*at == holder) found = true;
            ++it;
        }
        return found;
    }

    void tell(InstanceLockChange change, const std::string& reason) {
        if (watch) watch(change, reason);
    }

    std::string what() const { return "Instance lock of database " + options.database; }

    // Watches the connection until it is lost; false when stopping first.
    bool watchUntilLost(std::string& reason) {
        auto lastPing = std::chrono::steady_clock::now();
        for (;;) {
            if (stopping()) return false;
            pollfd p{};
            p.fd = mysql_get_socket(session.mysql);
            p.events = POLLIN;
            const int n = ::poll(&p, 1, kLookMs);
            if (n < 0 && errno == EINTR) continue;
            // Nothing may arrive on an idle connection: whatever does (end of
            // file, an error) means the server has closed it.
            if (n != 0) {
                reason = "its connection was closed";
                return true;
            }
            if (std::chrono::steady_clock::now() - lastPing >= kPingEvery) {
                if (mysql_ping(session.mysql) != 0) {
                    reason = ErrorText(session.mysql);
                    return true;
                }
                lastPing = std::chrono::steady_clock::now();
            }
        }
    }

    std::chrono::milliseconds retryPause() {
        static thread_local std::minstd_rand rng(std::random_device{}());
        return std::chrono::milliseconds(std::uniform_int_distribution<int>(kRetryPauseMinMs, kRetryPauseMaxMs)(rng));
    }

    // Ends the holder of the lock when it is a lost session of this process
    // that the database server has not ended yet (one that waited for the
    // lock may have been granted it since).
    void endOwnHolder() {
        std::string error;
        std::optional<int64_t> holder;
        if (session.ask("SELECT IS_USED_LOCK(" + session.quoted(name) + ")", holder, &error) && holder &&
            static_cast<unsigned long>(*holder) != session.id && ours(*holder, &error) == true) {
            std::optional<int64_t> ignored;
            session.ask("KILL CONNECTION " + std::to_string(*holder), ignored, &error);
        }
    }

    // Makes the connection again after it broke while the lock was waited
    // for (the database restarted): a try at once, then one after each pause
    // of the retaking, while the wait lasts. error: why it broke, then why the
    // last try failed.
    bool reopenWithin(std::chrono::steady_clock::time_point deadline, std::string& error) {
        logging::Warn(what() + ": the connection waiting for it was lost (" + error +
                      "): it is made again while the wait lasts");
        for (bool first = true;; first = false) {
            if (!first) {
                const auto wait = retryPause();
                if (std::chrono::steady_clock::now() + wait >= deadline) return false;
                pause(wait);
            }
            if (open(&error)) {
                endOwnHolder();
                return true;
            }
        }
    }

    // Takes the lock again after it was lost; true once held, false when
    // another session holds it (or stopping). firstError: why the first try
    // failed, if it did.
    bool retake(std::string& firstError) {
        for (bool first = true;; first = false) {
            if (!first && !pause(retryPause())) return false;
            if (stopping()) return false;
            std::string error;
            if (!open(&error)) {
                if (firstError.empty()) firstError = error;
                continue;
            }
            endOwnHolder();
            std::optional<int64_t> got;
            if (!session.getLock(name, kRetakeSeconds, got, &error)) {
                if (firstError.empty()) firstError = error;
                session.close();
                continue;
            }
            if (got && *got == 1) {
                // Not held for money until the fence is raised: tried again.
                if (session.raiseFence(ServerName(), &error)) return true;
                if (firstError.empty()) firstError = "its fence not raised: " + error;
                session.close();
                continue;
            }
            std::optional<int64_t> holder;
            if (session.ask("SELECT IS_USED_LOCK(" + session.quoted(name) + ")", holder, &error) && holder &&
                ours(*holder, &error) == false) {
                return false;  // another server's
            }
            // Still ours (ending), or free by now: once more.
            session.close();
        }
    }

    // One line for each loss and one for each retaking.
    void keep() {
        for (;;) {
            std::string reason;
            if (!watchUntilLost(reason)) return;
            const auto lostAt = std::chrono::steady_clock::now();
            session.close();
            logging::Error(what() + " lost (" + reason + "): no credit or reversal is sent until it is taken again");
            tell(InstanceLockChange::Lost, what() + " is lost");
            std::string firstError;
            if (!retake(firstError)) {
                session.close();
                if (stopping()) return;
                logging::Error(what() + " taken by another session: this server sends no further credit or "
                               "reversal; stop it or the other one");
                tell(InstanceLockChange::GivenUp, what() + " is held by another server");
                return;
            }
            tell(InstanceLockChange::TakenAgain, "");
            const auto notHeld =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - lostAt);
            logging::Info(what() + " taken again, " + std::to_string(notHeld.count()) + " ms after it was lost" +
                          (firstError.empty() ? "" : " (its first try failed: " + firstError + ")"));
        }
    }
};

InstanceLockResult InstanceLock::Take(const Options& options, std::chrono::seconds wait, InstanceLockWatch watch,
                                      std::unique_ptr<InstanceLock>& out, std::string* error, unsigned* code) {
    auto s = std::make_shared<State>();
    s->options = options;
    s->name = InstanceLockName(options.database);
    s->watch = std::move(watch);
    std::string err;
    if (!s->open(&err)) {
        if (error) *error = err;
        if (code) *code = s->session.failure;
        return InstanceLockResult::Failed;
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    bool first = true;
    for (;;) {
        // The first look does not wait, so that a wait is logged as it begins.
        const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
        const int ask = first ? 0 : static_cast<int>(std::clamp<int64_t>(left.count(), 0, kAskSeconds));
        std::optional<int64_t> got;
        if (!s->session.getLock(s->name, ask, got, &err)) {
            // The database was reached: a connection that breaks now is made
            // again within the wait.
            if (!s->reopenWithin(deadline, err)) {
                if (error) *error = err;
                if (code) *code = s->session.failure;
                return InstanceLockResult::Failed;
            }
            continue;
        }
        if (got && *got == 1) break;
        if (!got) {
            if (error) *error = "GET_LOCK(" + s->name + ") gave NULL";
            return InstanceLockResult::Failed;
        }
        if (std::chrono::steady_clock::now() >= deadline) return InstanceLockResult::Busy;
        if (first) {
            logging::Warn("Database " + options.database + " is in use by another server (its instance lock is "
                          "held): waiting up to " + std::to_string(wait.count()) + " s for it");
            first = false;
        }
        // A session of ours lost during the wait may be granted the lock.
        if (s->mine.size() > 1) s->endOwnHolder();
    }
    if (!s->session.raiseFence(ServerName(), &err)) {
        if (error) *error = "the instance lock's fence could not be raised: " + err;
        return InstanceLockResult::NoFence;
    }
    s->keeper = std::thread([s] {
        logging::PrepareThread("instance lock");
        s->keep();
    });
    out.reset(new InstanceLock(std::move(s)));
    return InstanceLockResult::Taken;
}

InstanceLock::InstanceLock(std::shared_ptr<State> state) : s_(std::move(state)) {}

InstanceLock::~InstanceLock() {
    {
        std::lock_guard<std::mutex> lock(s_->mu);
        s_->stop = true;
    }
    s_->stopped.notify_all();
    if (s_->keeper.joinable()) s_->keeper.join();
    s_->session.close();
}

}  // namespace db
