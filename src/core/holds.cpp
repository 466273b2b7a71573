#include "core/holds.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <ios>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "http/blocking.hpp"
#include "http/fiber.hpp"
#include "http/message.hpp"
#include "http/workers.hpp"
#include "log/log.hpp"
#include "sys/futex.hpp"

namespace core::holds {

namespace {

constexpr int64_t kWait = 2;
constexpr int64_t kSuccess = 1;

// An open order intent.
// kUnknownInsertSettle in milliseconds (tests shorten it).
std::atomic<int64_t> unknownInsertSettle{std::chrono::milliseconds(kUnknownInsertSettle).count()};

struct KeyIntent {
    bool inflight = false;  // a payment of this run stores and credits the order now
    bool earlier = false;   // left open by an earlier run
    uint64_t generation = 0;  // changes whenever a payment begins it again
    int64_t orderID = -1;     // the order this run stored under it
    // Not closed for want of an order before then (an insert of this run
    // whose outcome is unknown).
    std::chrono::steady_clock::time_point settleAfter{};
};

struct State {
    std::mutex mu;
    // Signalled under `mu` when a sync, the last write under way, a rewrite's
    // swap or the rewrite itself ends, for those that wait for one of them.
    std::condition_variable syncDone;
    std::string path;
    bool known = true;
    std::set<std::pair<Kind, int64_t>> held;
    // Intents an earlier run left open, not yet resolved: they hold their orders.
    std::set<std::pair<Move, int64_t>> recovered;
    // Intents of this run still open; true once the core took the request.
    std::map<std::pair<Move, int64_t>, bool> inflight;
    // Open order intents, by their key's token. `covered` maps the id of an
    // order stored under one of this run's open order intents to its token.
    std::map<std::string, KeyIntent> keyed;
    std::map<int64_t, std::string> covered;
    // Intents whose unreadable order was already logged: a later try that
    // fails again logs nothing more.
    std::set<std::string> unreadLogged;

    // The open file and its group sync. Lines are written outside `mu` (so
    // that a look at the holds never waits for the disk) and numbered once
    // written; `synced` is the last one known on disk.
    // `writers` counts the writes under way: the file is not closed or
    // replaced before they have ended.
    int fd = -1;
    int writers = 0;
    uint64_t appended = 0;
    uint64_t synced = 0;
    bool syncing = false;
    // A rewrite is running: no sync starts meanwhile (the rewrite leaves every
    // line on disk), nor a second rewrite.
    // While it writes the new file, the lines written to the old one are
    // kept in `tail` as well, to follow them into the new one.
    bool rewriting = false;
    bool capturing = false;
    std::string tail;
    // The rewrite's swap to the new file: no write starts meanwhile.
    bool swapping = false;
    // A waiter sleeps on `syncs` (bumped once each sync has ended) and reads
    // `syncedLine` (a copy of `synced`, stored under `mu`) without `mu`, so
    // that a thread whose line the sync covered is on its way at once; only
    // the rest take `mu` back, one of them to lead the next sync. `loads`
    // counts the loads of the file: a line appended before one is never
    // reported durable after it.
    std::atomic<uint64_t> syncedLine{0};
    std::atomic<uint32_t> syncs{0};
    std::atomic<uint32_t> loads{0};
    // After a failed write or sync nothing more is trusted to be on disk:
    // no further intent is made durable until the file is loaded again.
    bool broken = false;
    // Closing lines made on an I/O loop, not yet written: the next write of
    // the file carries them ahead of its own line (so a line about an order
    // never lands before the closing line made before it), or a worker
    // writes them (`flushPosted`: one is asked to). While a write carrying
    // them is under way (`flushing`), no other write starts.
    std::string queued;
    bool flushPosted = false;
    bool flushing = false;
    // Set: no credit or reversal may begin (StopMoves).
    std::string stopped;
    size_t sinceRewrite = 0;
    size_t rewriteAfter = 100000;
    int (*syncFile)(int fd) = ::fdatasync;  // tests put a slow or failing one in
    ssize_t (*writeFile)(int fd, const void* data, size_t size) = ::write;  // and a slow write
};

State& state() {
    static auto* s = new State;
    return *s;
}

const char* setWord(Kind kind) {
    switch (kind) {
        case Kind::CreditUnknown: return "unknown";
        case Kind::CreditedUnwritten: return "credited";
        case Kind::ReversalUnknown: return "reversal-unknown";
        case Kind::ReversedUnwritten: return "reversed";
    }
    return "";
}

Move moveOf(Kind kind) {
    return kind == Kind::CreditUnknown || kind == Kind::CreditedUnwritten ? Move::Credit : Move::Reversal;
}

const char* intentWord(Move move) { return move == Move::Credit ? "credit-intent" : "reversal-intent"; }
const char* closedWord(Move move) { return move == Move::Credit ? "credit-closed" : "reversal-closed"; }

std::string line(const char* word, int64_t id) { return std::string(word) + " " + std::to_string(id) + "\n"; }

constexpr const char* kOrderIntent = "order-intent";
constexpr const char* kOrderClosed = "order-closed";

std::string keyLine(const char* word, const std::string& token) { return std::string(word) + " " + token + "\n"; }

// The bytes a key part keeps as they are; any other is percent-encoded.
constexpr std::string_view kPlainKeyBytes = "-._~:";

bool plainKeyByte(unsigned char c) {
    return std::isalnum(c) || kPlainKeyBytes.find(static_cast<char>(c)) != std::string_view::npos;
}

void encodeKeyPart(const std::string& text, std::string& out) { out += http::PercentEncodeExcept(text, kPlainKeyBytes); }

// "<name>/<transaction id>", each percent-encoded: one word without blanks.
std::string keyToken(const std::string& name, const std::string& transactionID) {
    std::string token;
    encodeKeyPart(name, token);
    token += '/';
    encodeKeyPart(transactionID, token);
    return token;
}

bool decodeKeyPart(std::string_view text, std::string& out) {
    for (char c : text)
        if (c != '%' && !plainKeyByte(static_cast<unsigned char>(c))) return false;
    bool ok = false;
    out = http::PercentDecode(text, false, &ok);
    return ok;
}

// The name and transaction id of a token, as keyToken wrote it.
bool parseKeyToken(std::string_view token, std::string& name, std::string& transactionID) {
    const size_t slash = token.find('/');
    if (slash == std::string_view::npos) return false;
    return decodeKeyPart(token.substr(0, slash), name) && decodeKeyPart(token.substr(slash + 1), transactionID);
}

std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool syncDirectory(const std::string& path) {
    int dir = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    const bool ok = ::fsync(dir) == 0;
    ::close(dir);
    return ok;
}

using WriteFile = ssize_t (*)(int fd, const void* data, size_t size);

bool writeAll(int fd, const std::string& text, WriteFile writeFile) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = writeFile(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Waits until no sync, write or rewrite runs (the open file may then be
// closed or replaced).
void waitIdle(State& s, std::unique_lock<std::mutex>& lock) {
    s.syncDone.wait(lock, [&] { return !s.syncing && s.writers == 0 && !s.rewriting; });
}

// Stores `synced` where waiters read it without `mu` (called under `mu`).
void publishSynced(State& s) { s.syncedLine.store(s.synced, std::memory_order_release); }

void closeFile(State& s) {
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
}

bool openFile(State& s, std::string* error) {
    if (s.fd >= 0) return true;
    const bool existed = ::access(s.path.c_str(), F_OK) == 0;
    s.fd = ::open(s.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (s.fd < 0) {
        *error = std::strerror(errno);
        return false;
    }
    // A new file is only found again after a restart once its name is on disk.
    if (!existed && !syncDirectory(s.path)) {
        *error = std::string("sync of its directory: ") + std::strerror(errno);
        closeFile(s);
        return false;
    }
    return true;
}

void rewriteLocked(State& s, std::unique_lock<std::mutex>& lock);

// Appends one line; with sync, returns once it is on disk (one sync serves
// every line appended before it started). False (error set) when the line
// is not known to be on disk: then `lock` is held. True may come back with
// `lock` released (a waiter whose line a sync covered does not take it again).
bool appendLocked(State& s, std::unique_lock<std::mutex>& lock, const std::string& text, bool sync,
                  std::string* error) {
    if (s.path.empty()) return true;
    http::GuardBlocking("hold file write and sync", __builtin_return_address(0));
    if (s.broken) {
        *error = "an earlier write or sync of the file failed";
        return false;
    }
    if (!openFile(s, error)) return false;
    // The caller changed what the line records under `mu`; counted among the
    // writers before `mu` is let go, the line reaches the file that a rewrite
    // or a load would replace before they look at the records. A rewrite
    // swapping the file lets the writes under way end first, and this one
    // then goes to the new file.
    if (s.swapping || s.flushing) s.syncDone.wait(lock, [&] { return !s.swapping && !s.flushing; });
    std::string carried;
    if (!s.queued.empty()) {
        carried.swap(s.queued);
        carried += text;
        s.flushing = true;
    }
    const std::string& out = carried.empty() ? text : carried;
    const int fd = s.fd;
    const auto writeFile = s.writeFile;
    ++s.writers;
    lock.unlock();
    const bool written = writeAll(fd, out, writeFile);
    const int err = errno;
    lock.lock();
    if (!carried.empty()) s.flushing = false;
    if (--s.writers == 0 || !carried.empty()) s.syncDone.notify_all();
    if (!written) {
        *error = std::strerror(err);
        s.broken = true;  // the file may now end in a cut line
        return false;
    }
    if (s.capturing) s.tail += out;
    // Numbered once in the file: a sync that takes this number in began
    // after the line was written.
    const uint64_t mine = ++s.appended;
    const uint32_t load = s.loads.load(std::memory_order_relaxed);
    // The rewrite leaves every line appended so far on disk, this one too. It
    // waits for syncs, so it is made by a line that waits for one anyway: the
    // lines written without a sync (an intent's end) never wait for disk.
    if (++s.sinceRewrite >= s.rewriteAfter && sync && s.known && !s.broken && !s.rewriting) rewriteLocked(s, lock);
    while (sync) {
        if (!lock.owns_lock()) {
            // Woken by the end of a sync: covered by it, nothing more to do.
            if (s.syncedLine.load(std::memory_order_acquire) >= mine &&
                s.loads.load(std::memory_order_acquire) == load)
                return true;
            lock.lock();
        }
        if (s.loads.load(std::memory_order_relaxed) != load) {
            *error = "the file was loaded again before the line was synced";
            return false;
        }
        if (s.synced >= mine) break;
        if (s.broken) {
            *error = "sync failed";
            return false;
        }
        if (s.syncing || s.rewriting) {
            // The running sync or rewrite bumps `syncs` under `mu` when it
            // ends: read under `mu`, this value cannot miss that.
            const uint32_t seen = s.syncs.load(std::memory_order_relaxed);
            lock.unlock();
            sys::FutexWait(s.syncs, seen);
            continue;
        }
        s.syncing = true;
        const uint64_t upTo = s.appended;
        const int fd = s.fd;
        const auto syncFile = s.syncFile;
        lock.unlock();
        const int rc = syncFile(fd);
        const int err = errno;
        lock.lock();
        s.syncing = false;
        if (rc == 0) {
            s.synced = std::max(s.synced, upTo);
            publishSynced(s);
        } else {
            s.broken = true;
        }
        s.syncs.fetch_add(1, std::memory_order_release);
        s.syncDone.notify_all();
        lock.unlock();
        sys::FutexWake(s.syncs);
        if (rc != 0) {
            lock.lock();
            *error = std::string("sync: ") + std::strerror(err);
            return false;
        }
        // upTo covers this line.
        return true;
    }
    return true;
}

// Appends a hold line, logging it at Error when it is not saved. Returns with
// `lock` released.
void appendOrLog(State& s, std::unique_lock<std::mutex>& lock, const std::string& text, bool sync, int64_t id) {
    std::string error;
    if (appendLocked(s, lock, text, sync, &error)) {
        if (lock.owns_lock()) lock.unlock();
        return;
    }
    const std::string path = s.path;
    lock.unlock();
    logging::Error("Payment order hold not saved to " + path + ": " + error + ", order id: " + std::to_string(id));
}

// Replaces the file by one holding only what is still open: the holds, the
// unresolved intents of an earlier run and this run's open intents, then the
// lines written since that was taken. The new file is written and synced
// beside the old one while lines still go to the old one (copied into
// `tail`); then, while no write starts (`swapping`), the tail follows, the
// new file is renamed over the old one and lines go to it; then its sync and
// that of the directory. None of these holds `mu`, so that what only reads or
// changes the holds in memory never waits for the disk behind a rewrite.
// Lines waiting for disk meanwhile are reported durable
// once both have ended. A line whose write was under way when the snapshot
// was taken reaches the new file twice, which reads the same (every line
// sets or clears one entry).
void rewriteNow(State& s, std::unique_lock<std::mutex>& lock) {
    if (s.path.empty() || !s.known) return;
    std::string text;
    for (const auto& [kind, id] : s.held) text += line(setWord(kind), id);
    for (const auto& [move, id] : s.recovered) text += line(intentWord(move), id);
    for (const auto& [key, accepted] : s.inflight) text += line(intentWord(key.first), key.second);
    for (const auto& [token, open] : s.keyed) text += keyLine(kOrderIntent, token);
    const std::string path = s.path;
    const std::string temp = path + ".new";
    const auto writeFile = s.writeFile;
    s.capturing = true;
    s.tail.clear();
    lock.unlock();

    std::string error;
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = std::strerror(errno);
    } else if (!writeAll(fd, text, writeFile) || ::fsync(fd) != 0) {
        error = std::strerror(errno);
    }

    lock.lock();
    if (error.empty()) {
        // A sync begun before the rewrite still uses the old file (no other
        // begins meanwhile); then the writes under way end, reaching the tail.
        s.syncDone.wait(lock, [&] { return !s.syncing; });
        s.swapping = true;
        s.syncDone.wait(lock, [&] { return s.writers == 0; });
        // No write starts until the swap ends: the tail is whole. It follows
        // into the new file, which takes the old one's name, without `mu`
        // (the holds stay readable meanwhile).
        const std::string tail = std::move(s.tail);
        s.capturing = false;
        lock.unlock();
        if (!writeAll(fd, tail, writeFile)) {
            error = std::strerror(errno);
        } else if (::rename(temp.c_str(), path.c_str()) != 0) {
            error = std::strerror(errno);
        }
        lock.lock();
    }
    s.capturing = false;
    std::string().swap(s.tail);
    s.sinceRewrite = 0;
    if (!error.empty()) {
        if (s.swapping) {
            s.swapping = false;
            s.syncDone.notify_all();
        }
        lock.unlock();
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        // The old file stays whole; it is tried again after as many lines.
        logging::Error("Payment order hold file " + path + " not rewritten: " + error);
        lock.lock();
        return;
    }
    // Lines go to the new file from now on. The old one is closed without
    // `mu`: its last close frees its blocks.
    const int old = s.fd;
    s.fd = fd;
    s.swapping = false;
    s.syncDone.notify_all();
    const uint64_t upTo = s.appended;
    lock.unlock();
    if (old >= 0) ::close(old);

    bool durable = ::fsync(fd) == 0;
    if (durable && !syncDirectory(path)) {
        error = std::string("sync of its directory: ") + std::strerror(errno);
        durable = false;
    } else if (!durable) {
        error = std::strerror(errno);
    }

    lock.lock();
    if (durable) {
        s.synced = std::max(s.synced, upTo);
        publishSynced(s);
        return;
    }
    // The new file's lines or its name may not be on disk: as after a failed
    // sync, nothing more is trusted to be until the file is loaded again.
    s.broken = true;
    logging::Error("Payment order hold file " + path + " rewritten, but not synced: " + error);
}

void rewriteLocked(State& s, std::unique_lock<std::mutex>& lock) {
    s.rewriting = true;
    rewriteNow(s, lock);
    s.rewriting = false;
    // Lines that waited for it are on disk now, or (it failed) lead a sync;
    // writes held by the swap go on.
    s.syncs.fetch_add(1, std::memory_order_release);
    s.syncDone.notify_all();
    sys::FutexWake(s.syncs);
}

}  // namespace

bool Load(const std::string& path, std::string* error) {
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mu);
    waitIdle(s, lock);
    closeFile(s);
    // A line still waiting for its sync was written to the file given up
    // here: it is never reported durable.
    s.loads.fetch_add(1, std::memory_order_relaxed);
    s.path = path;
    s.held.clear();
    s.recovered.clear();
    s.inflight.clear();
    s.keyed.clear();
    s.covered.clear();
    s.unreadLogged.clear();
    s.queued.clear();
    s.known = true;
    s.broken = false;
    s.appended = s.synced = 0;
    publishSynced(s);
    s.sinceRewrite = 0;
    if (path.empty()) return true;
    auto fail = [&](const std::string& text) {
        s.known = false;
        if (error) *error = text;
        return false;
    };
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (errno == ENOENT) return true;  // nothing held yet
        return fail("open " + path + ": " + std::strerror(errno));
    }
    std::ostringstream whole;
    whole << in.rdbuf();
    if (in.bad()) return fail("read " + path + ": " + std::strerror(errno));
    const std::string text = whole.str();
    size_t pos = 0;
    for (int number = 1; pos < text.size(); ++number) {
        const size_t eol = text.find('\n', pos);
        std::istringstream fields(text.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos));
        std::string word, rest;
        int64_t id = 0;
        // A line cut short (no line feed) may hold a cut id: it is not guessed at.
        if (eol == std::string::npos || !(fields >> word))
            return fail(path + ":" + std::to_string(number) + ": unreadable line");
        if (word == kOrderIntent || word == kOrderClosed) {
            std::string token, name, transactionID;
            if (!(fields >> token) || (fields >> rest) || !parseKeyToken(token, name, transactionID))
                return fail(path + ":" + std::to_string(number) + ": unreadable line");
            ++s.sinceRewrite;
            token = keyToken(name, transactionID);
            if (word == kOrderIntent) {
                KeyIntent open;
                open.earlier = true;
                s.keyed[token] = open;
            } else {
                s.keyed.erase(token);
            }
            pos = eol + 1;
            continue;
        }
        if (!(fields >> id) || (fields >> rest))
            return fail(path + ":" + std::to_string(number) + ": unreadable line");
        ++s.sinceRewrite;
        if (word == "written") {
            s.held.erase({Kind::CreditedUnwritten, id});
        } else if (word == "reversal-written") {
            s.held.erase({Kind::ReversedUnwritten, id});
        } else if (word == intentWord(Move::Credit)) {
            s.recovered.insert({Move::Credit, id});
        } else if (word == intentWord(Move::Reversal)) {
            s.recovered.insert({Move::Reversal, id});
        } else if (word == closedWord(Move::Credit)) {
            s.recovered.erase({Move::Credit, id});
        } else if (word == closedWord(Move::Reversal)) {
            s.recovered.erase({Move::Reversal, id});
        } else {
            bool matched = false;
            for (Kind k : {Kind::CreditUnknown, Kind::CreditedUnwritten, Kind::ReversalUnknown, Kind::ReversedUnwritten})
                if (word == setWord(k)) {
                    s.held.insert({k, id});
                    s.recovered.erase({moveOf(k), id});
                    matched = true;
                }
            if (!matched) return fail(path + ":" + std::to_string(number) + ": unreadable line");
        }
        pos = eol + 1;
    }
    return true;
}

namespace {

// Resolves the open order intents that no payment of this run holds (all of
// them at start-up): by the order stored under the key. Order intents go
// first, so that an order whose credit intent is open as well is resolved by
// that intent's own rule.
int resolveKeyed(State& s, const KeyReader& orderOf) {
    if (!orderOf) return 0;
    std::vector<std::pair<std::string, uint64_t>> open;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        for (const auto& [token, intent] : s.keyed)
            if (!intent.inflight) open.emplace_back(token, intent.generation);
    }
    int made = 0;
    for (const auto& [token, generation] : open) {
        std::string name, transactionID;
        if (!parseKeyToken(token, name, transactionID)) continue;  // written by keyToken: never
        const std::string forKey = "transaction_id: " + transactionID + ", payment system: " + name;
        const std::optional<KeyedOrder> order = orderOf(name, transactionID);
        std::unique_lock<std::mutex> lock(s.mu);
        auto it = s.keyed.find(token);
        // A payment of the same key began it again meanwhile: it is that payment's now.
        if (it == s.keyed.end() || it->second.inflight || it->second.generation != generation) continue;
        if (!order) {
            if (!s.unreadLogged.insert("order " + token).second) continue;
            lock.unlock();
            logging::Error("Payment order intent not resolved, its order could not be read; held until it is, " +
                           forKey);
            continue;
        }
        const bool earlier = it->second.earlier;
        // No order yet, but the insert may still be carried out: looked for again later.
        if (order->id < 0 && std::chrono::steady_clock::now() < it->second.settleAfter) continue;
        bool hold = false;
        if (order->id >= 0 && order->state == kWait) {
            const int64_t id = order->id;
            // Its credit is held, or under an intent that is resolved by its own
            // rule, or the order is a payment's of this run under way (the
            // database finds keys without regard to letter case).
            hold = !s.held.count({Kind::CreditUnknown, id}) && !s.held.count({Kind::CreditedUnwritten, id}) &&
                   !s.recovered.count({Move::Credit, id}) && !s.inflight.count({Move::Credit, id}) &&
                   !s.covered.count(id);
        }
        s.keyed.erase(it);
        s.unreadLogged.erase("order " + token);
        if (hold) {
            const int64_t id = order->id;
            s.held.insert({Kind::CreditUnknown, id});
            appendOrLog(s, lock, line(setWord(Kind::CreditUnknown), id), true, id);
            ++made;
            if (earlier)
                logging::Error("Payment order stored before a restart without a recorded credit outcome; held and not "
                               "credited again: " + std::to_string(id) + ", " + forKey);
            else
                logging::Error("Payment order stored although its insert reported a failure, nothing sent to core; "
                               "held, to be settled by hand: " + std::to_string(id) + ", " + forKey);
            lock.lock();
        }
        appendOrLog(s, lock, keyLine(kOrderClosed, token), false, order->id);
    }
    return made;
}

// Resolves the open intents of an earlier run by their orders' states.
// quiet: an order already logged as unreadable is not logged again.
int resolveRecovered(State& s, const StateReader& stateOf, bool quiet) {
    std::vector<std::pair<Move, int64_t>> open;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        open.assign(s.recovered.begin(), s.recovered.end());
    }
    int made = 0;
    for (const auto& [move, id] : open) {
        const std::string ref = std::to_string(id);
        const char* what = move == Move::Credit ? "credit" : "reversal";
        const std::optional<int64_t> orderState = stateOf(id);
        if (!orderState) {
            bool first = true;
            if (quiet) {
                std::lock_guard<std::mutex> lock(s.mu);
                first = s.unreadLogged.insert(std::string(what) + " " + ref).second;
            }
            if (first)
                logging::Error(std::string("Payment order ") + what + " of an earlier run not resolved, its order "
                               "could not be read; held until it is: " + ref);
            continue;
        }
        bool before = false;
        if (*orderState < 0) {
            // Nothing tells what became of it.
            logging::Error(std::string("Payment order of an open ") + what + " intent not found, held: " + ref);
            before = true;
        } else if (move == Move::Credit) {
            before = *orderState == kWait;
        } else {
            before = *orderState == kSuccess || (*orderState == kWait && Has(Kind::CreditedUnwritten, id));
        }
        std::unique_lock<std::mutex> lock(s.mu);
        if (!s.recovered.erase({move, id})) continue;
        s.unreadLogged.erase(std::string(what) + " " + ref);
        if (before) {
            const Kind kind = move == Move::Credit ? Kind::CreditUnknown : Kind::ReversalUnknown;
            s.held.insert({kind, id});
            appendOrLog(s, lock, line(setWord(kind), id), true, id);
            ++made;
            if (move == Move::Credit)
                logging::Error("Payment order credit sent to core before a restart without a recorded outcome; held "
                               "and not credited again: " + ref);
            else
                logging::Error("Payment order reversal sent to core before a restart without a recorded outcome; "
                               "held and not reversed again: " + ref);
        } else {
            appendOrLog(s, lock, line(closedWord(move), id), false, id);
        }
    }
    return made;
}

}  // namespace

int ResolveIntents(const StateReader& stateOf, const KeyReader& orderOf) {
    State& s = state();
    int made = resolveKeyed(s, orderOf);
    made += resolveRecovered(s, stateOf, false);
    std::unique_lock<std::mutex> lock(s.mu);
    if (!s.broken) rewriteLocked(s, lock);
    return made;
}

int ResolvePending(const StateReader& stateOf, const KeyReader& orderOf) {
    State& s = state();
    if (!Pending()) return 0;
    return resolveKeyed(s, orderOf) + resolveRecovered(s, stateOf, true);
}

bool Pending() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.recovered.empty()) return true;
    for (const auto& [token, intent] : s.keyed)
        if (!intent.inflight) return true;
    return false;
}

bool Known() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.known;
}

bool Has(Kind kind, int64_t orderID) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.held.count({kind, orderID}) > 0) return true;
    // An intent of an earlier run not yet resolved may have moved the money.
    if (kind == Kind::CreditUnknown) return s.recovered.count({Move::Credit, orderID}) > 0;
    if (kind == Kind::ReversalUnknown) return s.recovered.count({Move::Reversal, orderID}) > 0;
    return false;
}

namespace {

void setHere(Kind kind, int64_t orderID) {
    State& s = state();
    const std::string text = line(setWord(kind), orderID);
    std::unique_lock<std::mutex> lock(s.mu);
    s.inflight.erase({moveOf(kind), orderID});
    if (!s.held.insert({kind, orderID}).second) return;
    appendOrLog(s, lock, text, true, orderID);
}

void clearHere(Kind kind, int64_t orderID) {
    const char* word = kind == Kind::CreditedUnwritten   ? "written"
                       : kind == Kind::ReversedUnwritten ? "reversal-written"
                                                         : nullptr;
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mu);
    if (s.held.erase({kind, orderID}) == 0 || !word) return;
    appendOrLog(s, lock, line(word, orderID), true, orderID);
}

bool beginIntentHere(Move move, int64_t orderID) {
    State& s = state();
    const std::string text = line(intentWord(move), orderID);
    std::unique_lock<std::mutex> lock(s.mu);
    const char* what = move == Move::Credit ? "credit" : "reversal";
    if (!s.stopped.empty()) {
        const std::string reason = s.stopped;
        lock.unlock();
        logging::Error(std::string("Payment order ") + what + " not sent to core: " + reason +
                       ", order id: " + std::to_string(orderID));
        return false;
    }
    s.inflight[{move, orderID}] = false;
    // The credit of an order stored under an open order intent: that intent,
    // on disk already, names it.
    const bool covered = move == Move::Credit && s.covered.count(orderID) > 0;
    std::string error;
    if (appendLocked(s, lock, text, !covered, &error)) return true;
    s.inflight.erase({move, orderID});
    const std::string path = s.path;
    lock.unlock();
    logging::Error(std::string("Payment order ") + what + " not sent to core, its intent could not be saved to " +
                   path + ": " + error + ", order id: " + std::to_string(orderID));
    return false;
}

bool beginOrderIntentHere(const std::string& name, const std::string& transactionID) {
    State& s = state();
    const std::string token = keyToken(name, transactionID);
    const std::string text = keyLine(kOrderIntent, token);
    std::unique_lock<std::mutex> lock(s.mu);
    KeyIntent& open = s.keyed[token];
    open.inflight = true;
    open.earlier = false;
    open.orderID = -1;
    const uint64_t generation = ++open.generation;
    std::string error;
    if (appendLocked(s, lock, text, true, &error)) return true;
    // Not on disk: nothing is stored, so nothing is left open.
    auto it = s.keyed.find(token);
    if (it != s.keyed.end() && it->second.generation == generation) s.keyed.erase(it);
    const std::string path = s.path;
    lock.unlock();
    logging::Error("Payment order intent could not be saved to " + path + ": " + error +
                   ", transaction_id: " + transactionID + ", payment system: " + name);
    return false;
}

void endIntentHere(Move move, int64_t orderID) {
    State& s = state();
    const std::string text = line(closedWord(move), orderID);
    std::unique_lock<std::mutex> lock(s.mu);
    if (s.inflight.erase({move, orderID}) == 0) return;
    appendOrLog(s, lock, text, false, orderID);
}

// Writes the queued closing lines, if no other write took them meanwhile.
void writeQueued() {
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mu);
    s.flushPosted = false;
    if (s.queued.empty()) return;
    std::string error;
    if (appendLocked(s, lock, std::string(), false, &error)) return;
    s.queued.clear();  // not kept for a file that takes nothing more
    const std::string path = s.path;
    lock.unlock();
    logging::Error("Payment order closing lines not saved to " + path + ": " + error);
}

// Closing lines are not synced, so nothing waits for them: on an I/O loop the
// records change at once and the line is queued for the next write or a
// worker (no worker free: the next write takes it). Returns with `lock` released.
void queueClosing(State& s, std::unique_lock<std::mutex>& lock, const std::string& text) {
    if (s.path.empty() || text.empty()) return;
    s.queued += text;
    const bool post = !s.flushPosted;
    s.flushPosted = true;
    lock.unlock();
    if (post && !http::WorkerPool::Shared().TrySubmit(writeQueued)) {
        lock.lock();
        s.flushPosted = false;
        lock.unlock();
    }
}

bool onLoop() { return http::fiber::InFiber() || http::fiber::OnLoopThread(); }

// How long a fiber that found no worker free waits before it asks again.
constexpr auto kNoWorkerPause = std::chrono::milliseconds(20);

// What writes the file runs where it may wait for the disk, never on an I/O
// loop: in a fiber on a worker, the fiber parked meanwhile, and while no
// worker takes it the fiber waits parked (its loop serving the others) and
// asks again; outside a fiber here.
void offLoop(const std::function<void()>& write) {
    while (!http::fiber::RunOffLoop(write))
        http::fiber::Park([](http::fiber::Waker) {}, std::chrono::steady_clock::now() + kNoWorkerPause,
                          http::fiber::WhileParked::GivePlace);
}

}  // namespace

void Set(Kind kind, int64_t orderID) {
    offLoop([&] { setHere(kind, orderID); });
}

void Clear(Kind kind, int64_t orderID) {
    offLoop([&] { clearHere(kind, orderID); });
}

// In a fiber with no worker free the intent is not made (nothing may be sent),
// as for one that could not be saved.
bool BeginIntent(Move move, int64_t orderID) {
    bool saved = false;
    if (!http::fiber::RunOffLoop([&] { saved = beginIntentHere(move, orderID); }))
        logging::Error(std::string("Payment order ") + (move == Move::Credit ? "credit" : "reversal") +
                       " not sent to core, no worker free to save its intent, order id: " + std::to_string(orderID));
    return saved;
}

bool BeginOrderIntent(const std::string& name, const std::string& transactionID) {
    bool saved = false;
    if (!http::fiber::RunOffLoop([&] { saved = beginOrderIntentHere(name, transactionID); }))
        logging::Error("Payment order intent not saved, no worker free to save it, transaction_id: " + transactionID +
                       ", payment system: " + name);
    return saved;
}

namespace {

// The order intent under that key that a payment of this run holds, or
// nullptr; s.mu held.
KeyIntent* inflightIntent(State& s, const std::string& token) {
    auto it = s.keyed.find(token);
    return it == s.keyed.end() || !it->second.inflight ? nullptr : &it->second;
}

}  // namespace

void OrderStored(const std::string& name, const std::string& transactionID, int64_t orderID) {
    State& s = state();
    const std::string token = keyToken(name, transactionID);
    std::lock_guard<std::mutex> lock(s.mu);
    KeyIntent* open = inflightIntent(s, token);
    if (!open) return;
    open->orderID = orderID;
    s.covered[orderID] = token;
}

namespace {

void endOrderIntentHere(const std::string& name, const std::string& transactionID, bool queue) {
    State& s = state();
    const std::string token = keyToken(name, transactionID);
    std::unique_lock<std::mutex> lock(s.mu);
    KeyIntent* open = inflightIntent(s, token);
    if (!open) return;
    const int64_t orderID = open->orderID;
    std::string text;
    if (orderID >= 0) {
        s.covered.erase(orderID);
        // The credit of the order, still open: closed in the same write.
        if (s.inflight.erase({Move::Credit, orderID}) > 0) text = line(closedWord(Move::Credit), orderID);
    }
    s.keyed.erase(token);
    if (queue)
        queueClosing(s, lock, text + keyLine(kOrderClosed, token));
    else
        appendOrLog(s, lock, text + keyLine(kOrderClosed, token), false, orderID);
}

}  // namespace

void EndOrderIntent(const std::string& name, const std::string& transactionID) {
    endOrderIntentHere(name, transactionID, onLoop());
}

void OrderNotStored(const std::string& name, const std::string& transactionID, bool outcomeUnknown) {
    State& s = state();
    const std::string token = keyToken(name, transactionID);
    std::lock_guard<std::mutex> lock(s.mu);
    KeyIntent* open = inflightIntent(s, token);
    if (!open) return;
    if (open->orderID >= 0) s.covered.erase(open->orderID);
    open->inflight = false;
    open->orderID = -1;
    if (outcomeUnknown)
        open->settleAfter =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(unknownInsertSettle.load());
}

void SetUnknownInsertSettleForTests(std::chrono::milliseconds settle) {
    unknownInsertSettle = settle.count() >= 0 ? settle.count() : std::chrono::milliseconds(kUnknownInsertSettle).count();
}

bool OrderUnresolved(const std::string& name, const std::string& transactionID) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.keyed.find(keyToken(name, transactionID));
    return it != s.keyed.end() && it->second.earlier;
}

std::vector<int64_t> List(Kind kind) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    std::vector<int64_t> out;
    for (const auto& [k, id] : s.held)
        if (k == kind) out.push_back(id);
    return out;
}

void MarkAccepted(Move move, int64_t orderID) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.inflight.find({move, orderID});
    if (it != s.inflight.end()) it->second = true;
}

bool Accepted(Move move, int64_t orderID) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.inflight.find({move, orderID});
    return it != s.inflight.end() && it->second;
}

void EndIntent(Move move, int64_t orderID) {
    if (!onLoop()) return endIntentHere(move, orderID);
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mu);
    if (s.inflight.erase({move, orderID}) == 0) return;
    queueClosing(s, lock, line(closedWord(move), orderID));
}

void WriteQueued() {
    http::GuardBlocking("hold file write", __builtin_return_address(0));
    writeQueued();
}

void StopMoves(const std::string& reason) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.stopped = reason;
}

void SetCompactionThresholdForTests(size_t lines) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.rewriteAfter = std::max<size_t>(lines, 1);
}

void SetSyncForTests(int (*sync)(int fd)) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.syncFile = sync ? sync : ::fdatasync;
}

void SetWriteForTests(ssize_t (*write)(int fd, const void* data, size_t size)) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.writeFile = write ? write : ::write;
}

}  // namespace core::holds
