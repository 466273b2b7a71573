#pragma once
// Look-ups of one kind made at once by fibers of one loop share statements:
// while one statement of the kind runs on the thread, the look-ups that come
// wait, parked, and the next statement takes them all (up to kMostShared),
// the fiber whose statement ended first handing its place on. The database
// then wakes, parses and answers once for many requests. Each kind's
// statement reads the rows of all its keys tagged with the key, and each
// look-up takes its own rows as its single statement would have given them.
// One statement of a kind runs at a time on a loop: a look-up started beside
// it (tried while the loop was not crowded) made the database run three times
// the statements per check at 64 connections and lost a quarter of the check's
// and the log-in's throughput.
//
// Each look-up ends by its own request's deadline only. A statement runs on
// its lead's fiber, under the lead's deadline; the place to run the next one
// goes to the look-up with the latest deadline among the first in line, so a
// statement mostly runs under the latest deadline among its look-ups. A
// look-up whose deadline passes while it waits, in line or in a running
// statement, leaves alone, failed as a statement that ran out, and the others
// wait on. One whose statement ran out at the lead's deadline while it still
// has time goes back to the head of the line, for the next statement. A fiber
// given the place whose own deadline has passed hands it on.
//
// A kind is a type with
//   using Key = ...; using Result = ...;
//   static void Run(const SharedBatch<Kind>& batch);
// Run sets ok, result and error of every look-up of the batch (one look-up,
// or two to kMostShared); what it throws fails each of them with its text.
// Outside a fiber a look-up runs alone.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/database.hpp"
#include "runtime/fiber.hpp"
#include "runtime/phases.hpp"

namespace db::detail {

// Look-ups in one shared statement, at most.
inline constexpr std::size_t kMostShared = 16;

template <class Kind>
struct SharedLookup {
    typename Kind::Key key{};
    bool done = false;
    bool lead = false;  // asked to run the next statement
    bool ok = false;
    typename Kind::Result result{};
    std::string error;
    std::optional<runtime::fiber::Waker> waker;
    // Its request's: it waits no longer.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    // Its batch's statement, while phases are measured.
    runtime::phases::Clock::time_point began{}, ended{};
};

template <class Kind>
using SharedBatch = std::vector<std::shared_ptr<SharedLookup<Kind>>>;

// The statement for a list of n keys takes 2, 4, 8 or 16 of them: a shorter
// list is padded with its last key, so that few texts are prepared.
inline std::size_t PaddedKeys(std::size_t n) {
    std::size_t padded = 2;
    while (padded < n) padded *= 2;
    return padded;
}

// "?, ?, ..." with n places.
inline std::string Placeholders(std::size_t n) {
    std::string in = "?";
    for (std::size_t i = 1; i < n; ++i) in += ", ?";
    return in;
}

// The texts of a kind's shared statement for 2, 4, 8 and 16 keys, made once
// by sql(n) for each count n.
template <class Make>
const std::string& SharedText(std::size_t padded, Make sql) {
    static const std::vector<std::string> texts = [&] {
        std::vector<std::string> out;
        for (std::size_t n = 2; n <= kMostShared; n *= 2) out.push_back(sql(n));
        return out;
    }();
    std::size_t k = 0;
    while ((std::size_t{2} << k) < padded) ++k;
    return texts[k];
}

template <class Kind>
class SharedLookups {
public:
    using Key = typename Kind::Key;
    using Result = typename Kind::Result;

    // The look-up of key; in a fiber it may share a statement. False with the
    // error when it failed or was not answered by the fiber's deadline.
    static bool Find(const Key& key, Result& out, std::string* error) {
        namespace fiber = runtime::fiber;
        auto me = std::make_shared<SharedLookup<Kind>>();
        me->key = key;
        if (!fiber::InFiber()) {
            Run({me});
            return Take(*me, out, error);
        }
        namespace phases = runtime::phases;
        const phases::Clock::time_point asked = phases::On() ? phases::Clock::now() : phases::Clock::time_point{};
        me->deadline = fiber::Deadline();
        State& t = state();
        if (t.running < 1) {
            ++t.running;
            // Let the loop first serve what it has at hand (other requests read
            // in the same round), so that their look-ups join this statement.
            fiber::Yield();
            Lead(me);
        } else {
            t.waiting.push_back(me);
            // Woken when served, or given the place to run the next statement;
            // at the latest at the request's deadline (a statement has its own
            // as well; the ten minutes only keep a lost wake-up of work without
            // a request from holding it for ever).
            bool woken = fiber::Park([&](fiber::Waker waker) { me->waker = std::move(waker); },
                                     std::min(me->deadline, Clock::now() + std::chrono::minutes(10)),
                                     fiber::WhileParked::GivePlace);
            if (woken && me->lead) Lead(me);
            if (!me->done) {
                // Its statement, if it is in one, goes on for the others.
                std::erase(t.waiting, me);
                out = Result{};
                if (error) *error = Clock::now() >= me->deadline ? kErrTimedOut : Kind::kNotAnswered;
                return false;
            }
        }
        if (phases::Current() != nullptr) {
            phases::Add(phases::Batch, asked, me->began);
            phases::Add(phases::Statement, me->began, me->ended);
            phases::Add(phases::Wake, me->ended);
        }
        return Take(*me, out, error);
    }

private:
    using Clock = std::chrono::steady_clock;
    using Waiting = std::deque<std::shared_ptr<SharedLookup<Kind>>>;

    struct State {
        Waiting waiting;
        int running = 0;  // fibers of this thread that run a statement, or are asked to
    };

    static State& state() {
        thread_local State t;
        return t;
    }

    static bool Take(SharedLookup<Kind>& me, Result& out, std::string* error) {
        if (!me.ok) {
            out = Result{};
            if (error) *error = me.error;
            return false;
        }
        out = std::move(me.result);
        return true;
    }

    static void Fail(SharedLookup<Kind>& lookup, const std::string& error) {
        lookup.ok = false;
        lookup.result = Result{};
        lookup.error = error;
    }

    static void Run(const SharedBatch<Kind>& batch) {
        try {
            Kind::Run(batch);
        } catch (const std::exception& e) {
            for (const auto& lookup : batch) Fail(*lookup, e.what());
        }
    }

    // Gives the place to run the next statement to the look-up with the latest
    // deadline (the first of equals) among the first kMostShared in line, who
    // would share its statement. False when none took it (the line is empty, or
    // each one's wait ran out).
    static bool HandOn(State& t) {
        for (;;) {
            if (t.waiting.empty()) return false;
            const auto last = t.waiting.begin() + static_cast<std::ptrdiff_t>(std::min(kMostShared, t.waiting.size()));
            auto pick = t.waiting.begin();
            for (auto it = pick; it != last; ++it) {
                if ((*it)->deadline > (*pick)->deadline) pick = it;
            }
            std::shared_ptr<SharedLookup<Kind>> next = std::move(*pick);
            t.waiting.erase(pick);
            next->lead = true;
            if (next->waker && next->waker->Wake()) return true;
            // Its wait ran out: it has gone, with its own error.
        }
    }

    // Run by a fiber with a place to run a statement: its own look-up and
    // the first of those waiting, then the place goes on. One
    // whose own deadline has passed runs nothing: it fails as a statement that
    // ran out and hands the place on.
    static void Lead(std::shared_ptr<SharedLookup<Kind>> own) {
        State& t = state();
        const Clock::time_point until = own->deadline;
        if (Clock::now() >= until) {
            Fail(*own, kErrTimedOut);
            own->done = true;
            if (runtime::phases::On()) own->began = own->ended = runtime::phases::Clock::now();
        } else {
            SharedBatch<Kind> batch;
            batch.reserve(std::min(kMostShared, t.waiting.size() + 1));
            batch.push_back(std::move(own));
            while (!t.waiting.empty() && batch.size() < kMostShared) {
                batch.push_back(std::move(t.waiting.front()));
                t.waiting.pop_front();
            }
            RunLed(t, batch);
        }
        if (!HandOn(t)) --t.running;
    }

    // The batch's statement, run under the lead's deadline; each look-up is
    // told, and woken unless its wait ran out. One with time left whose
    // statement ran out at the lead's deadline waits, at the head of the line,
    // for the next statement: it fails by its own deadline only.
    static void RunLed(State& t, const SharedBatch<Kind>& batch) {
        const bool timed = runtime::phases::On();
        runtime::phases::Record* phases = runtime::phases::Current();
        if (timed) {
            const auto now = runtime::phases::Clock::now();
            for (const auto& lookup : batch) lookup->began = now;
        }
        if (phases) ++phases->nested;
        Run(batch);
        if (phases) --phases->nested;
        if (timed) {
            const auto now = runtime::phases::Clock::now();
            for (const auto& lookup : batch) lookup->ended = now;
        }
        const Clock::time_point now = Clock::now();
        auto again = t.waiting.begin();
        for (const auto& lookup : batch) {
            if (lookup != batch.front() && !lookup->ok && lookup->error == kErrTimedOut && now < lookup->deadline) {
                lookup->error.clear();
                again = std::next(t.waiting.insert(again, lookup));
                continue;
            }
            lookup->done = true;
            if (lookup->waker) lookup->waker->Wake();
        }
    }
};

// The rows of a shared statement, the key (an id) last, handed to each
// look-up of the batch as the rows its single statement would have given.
template <class Kind, class Each>
void SplitRows(const SharedBatch<Kind>& batch, const Rows& rows, Each each) {
    const std::size_t tag = rows.columns.size() - 1;
    Rows own;
    own.columns.assign(rows.columns.begin(), rows.columns.end() - 1);
    for (const auto& lookup : batch) {
        own.rows.clear();
        for (const auto& row : rows.rows) {
            int64_t key = 0;
            if (!ConvertInto(row[tag], key, nullptr) || key != lookup->key) continue;
            own.rows.emplace_back(row.begin(), row.end() - 1);
        }
        each(*lookup, own);
    }
}

// Runs the shared statement sql (made for PaddedKeys(batch.size()) ids) for
// the batch's ids, then each(look-up, its rows); a failed statement fails
// every look-up with its error.
template <class Kind, class Each>
void RunShared(const SharedBatch<Kind>& batch, const std::string& sql, Each each) {
    const std::size_t padded = PaddedKeys(batch.size());
    Params params;
    for (const auto& lookup : batch) params.push_back(lookup->key);
    while (params.size() < padded) params.push_back(batch.back()->key);
    Rows rows;
    std::string err;
    if (!Handle()->Query(sql, params, rows, &err)) {
        for (const auto& lookup : batch) {
            lookup->ok = false;
            lookup->result = typename Kind::Result{};
            lookup->error = err;
        }
        return;
    }
    SplitRows(batch, rows, each);
}

}  // namespace db::detail
