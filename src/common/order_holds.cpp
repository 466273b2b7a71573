#include "common/order_holds.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <ios>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>

#include "log/log.hpp"

namespace common::holds {

namespace {

struct State {
    std::mutex mu;
    std::string path;
    bool known = true;
    std::set<std::pair<Kind, int64_t>> held;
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

// Appends one line and syncs it; the caller holds the lock.
void append(const State& s, const std::string& word, int64_t id) {
    if (s.path.empty()) return;
    const std::string line = word + " " + std::to_string(id) + "\n";
    int fd = ::open(s.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    int err = 0;
    if (fd < 0) {
        err = errno;
    } else {
        if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fsync(fd) != 0)
            err = errno ? errno : EIO;
        ::close(fd);
    }
    if (err != 0)
        logging::Error("Payment order hold not saved to " + s.path + ": " + std::strerror(err) +
                       ", order id: " + std::to_string(id));
}

}  // namespace

bool Load(const std::string& path, std::string* error) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.path = path;
    s.held.clear();
    s.known = true;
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
        if (eol == std::string::npos || !(fields >> word >> id) || (fields >> rest))
            return fail(path + ":" + std::to_string(number) + ": unreadable line");
        if (word == "written") {
            s.held.erase({Kind::CreditedUnwritten, id});
        } else if (word == "reversal-written") {
            s.held.erase({Kind::ReversedUnwritten, id});
        } else {
            bool matched = false;
            for (Kind k : {Kind::CreditUnknown, Kind::CreditedUnwritten, Kind::ReversalUnknown, Kind::ReversedUnwritten})
                if (word == setWord(k)) {
                    s.held.insert({k, id});
                    matched = true;
                }
            if (!matched) return fail(path + ":" + std::to_string(number) + ": unreadable line");
        }
        pos = eol + 1;
    }
    return true;
}

bool Known() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.known;
}

bool Has(Kind kind, int64_t orderID) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.held.count({kind, orderID}) > 0;
}

void Set(Kind kind, int64_t orderID) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.held.insert({kind, orderID}).second) return;
    append(s, setWord(kind), orderID);
}

void Clear(Kind kind, int64_t orderID) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.held.erase({kind, orderID}) == 0) return;
    if (kind == Kind::CreditedUnwritten) append(s, "written", orderID);
    if (kind == Kind::ReversedUnwritten) append(s, "reversal-written", orderID);
}

}  // namespace common::holds
