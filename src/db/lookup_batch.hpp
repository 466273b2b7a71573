#pragma once
// Look-ups of one kind made at once by fibers of one loop share statements:
// while `statements` of them run on this thread, the look-ups that come wait
// in line, and the next statement takes them all (up to `most`), the fiber
// whose statement ended first handing its place on. The database then wakes,
// parses and answers once for many requests. This is the scheduling alone:
// what a batch reads, and how each look-up finds its own rows in it, is the
// runner's.
//
//   struct OwnerLookup { int64_t account = 0; bool ok = false; User user; std::string error; };
//   thread_local LookupBatch<OwnerLookup> t_owners(16, 1, runOwners, failOwner);
//   OwnerLookup lookup;
//   lookup.account = account;
//   if (!t_owners.Run(lookup)) ...  // not answered in time
//
// One batch per thread (thread_local), so that only the fibers of one loop
// share it; Run is called in a fiber only.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/fiber.hpp"

namespace db {

template <class Lookup>
class LookupBatch {
public:
    // Runs the look-ups of a batch (one or more), filling in each one's
    // outcome. May throw: every look-up of the batch then fails with the text.
    using Runner = void (*)(const std::vector<Lookup*>& batch);
    // Marks a look-up failed with the error.
    using Failer = void (*)(Lookup& lookup, const std::string& error);

    LookupBatch(std::size_t most, int statements, Runner run, Failer fail)
        : most_(most), statements_(statements), run_(run), fail_(fail) {}
    LookupBatch(const LookupBatch&) = delete;
    LookupBatch& operator=(const LookupBatch&) = delete;

    // In a fiber: runs the look-up, alone or with others, and gives it back
    // with its outcome. A look-up that finds a place to run a statement first
    // lets the loop serve what it has at hand (other requests read in the
    // same round), so that their look-ups join its statement; one that waits
    // in line is woken when served, or given the place to run the next
    // statement. False when it was not answered by the request's deadline (a
    // statement has its own as well; the ten minutes only keep a lost wake-up
    // of work without a request from holding it for ever).
    bool Run(Lookup& lookup) {
        namespace fiber = http::fiber;
        auto me = std::make_shared<Slot>();
        me->lookup = std::move(lookup);
        if (running_ < statements_) {
            ++running_;
            fiber::Yield();
            lead(me);
        } else {
            waiting_.push_back(me);
            const auto until =
                std::min(fiber::Deadline(), std::chrono::steady_clock::now() + std::chrono::minutes(10));
            bool woken = fiber::Park([&](fiber::Waker waker) { me->waker = std::move(waker); }, until,
                                     fiber::WhileParked::GivePlace);
            if (woken && me->lead) lead(me);
            if (!me->done) {
                std::erase(waiting_, me);
                return false;
            }
        }
        lookup = std::move(me->lookup);
        return true;
    }

private:
    struct Slot {
        Lookup lookup;
        bool done = false;
        bool lead = false;  // asked to run the next statement
        std::optional<http::fiber::Waker> waker;
    };

    // Run by a fiber with a place to run a statement: its own look-up and those
    // waiting, then the place goes to the first still waiting, if any.
    void lead(std::shared_ptr<Slot> own) {
        std::vector<std::shared_ptr<Slot>> slots{std::move(own)};
        while (!waiting_.empty() && slots.size() < most_) {
            slots.push_back(std::move(waiting_.front()));
            waiting_.pop_front();
        }
        std::vector<Lookup*> batch;
        batch.reserve(slots.size());
        for (const auto& slot : slots) batch.push_back(&slot->lookup);
        try {
            run_(batch);
        } catch (const std::exception& e) {
            for (Lookup* lookup : batch) fail_(*lookup, e.what());
        }
        for (const auto& slot : slots) {
            slot->done = true;
            if (slot->waker) slot->waker->Wake();
        }
        --running_;
        while (!waiting_.empty()) {
            std::shared_ptr<Slot> next = std::move(waiting_.front());
            waiting_.pop_front();
            next->lead = true;
            if (next->waker && next->waker->Wake()) {
                ++running_;
                break;
            }
            // Its wait ran out: it has gone, with its own error.
        }
    }

    const std::size_t most_;
    const int statements_;
    const Runner run_;
    const Failer fail_;
    std::deque<std::shared_ptr<Slot>> waiting_;
    int running_ = 0;  // fibers of this thread that run a statement, or are asked to
};

}  // namespace db
