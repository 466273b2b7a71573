#include "ledger/internal/state.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ledger/internal/steps.hpp"
#include "log/log.hpp"

namespace ledger {

// An intent read back is open until the file is read whole; then it is one
// of an earlier run.
static_assert(Listed(Move::Credit, Stage::Open, Event::Loaded, kReplay) &&
              Listed(Move::Reversal, Stage::Open, Event::Loaded, kReplay));

bool Load(Ledger& ledger, const std::string& path, std::string* error) {
    State& s = ledger.state();
    // Not under a resolution: what it listed stays as it was until it fires.
    std::lock_guard<std::mutex> resolving(s.resolveMu);
    s.log.Reopen(path);
    std::unique_lock<std::mutex> lock(s.mu);
    // The hand-over's marks are of this run's database rows, not of the file.
    for (auto it = s.orders.begin(); it != s.orders.end();) {
        const unsigned marks = it->second.marks;
        it->second = Record{};
        it->second.marks = marks;
        it = it->second.empty() ? s.orders.erase(it) : std::next(it);
    }
    s.keyed.clear();
    s.keptCount = 0;
    // Each line sets or clears one thing; a line that is not whole and known
    // fails the load.
    const bool read = s.log.Replay(
        [&](std::string_view text) {
            const std::optional<lines::Line> line = lines::Parse(text);
            return line && replayLine(s, *line);
        },
        error);
    // What the file leaves open was left by a run that ended.
    endOfLoad(s);
    return read;
}

std::string FilePath(Ledger& ledger) { return ledger.state().log.Path(); }

bool Rewrite(Ledger& ledger, std::string* error) { return ledger.state().log.Compact(error); }

bool Damaged(Ledger& ledger) {
    State& s = ledger.state();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.log.Damaged();
}

bool Known(Ledger& ledger) {
    State& s = ledger.state();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.log.Readable();
}

void WriteQueued(Ledger& ledger) { ledger.state().log.WriteQueued(); }

}  // namespace ledger
