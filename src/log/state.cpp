// The logger's process-wide state: made at its first use, never destroyed,
// and set right in a child after fork.

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "log/internal.hpp"

namespace logging::detail {

namespace {

void BeforeFork() { S().tap_mu.lock(); }
void AfterForkInParent() { S().tap_mu.unlock(); }

void AfterForkInChild() {
    // The writer did not come along: the child writes its own lines directly
    // and leaves the lines in the rings to the parent.
    State& s = S();
    s.gate.store(kGateOpen);
    s.in_write.store(0);
    s.writer_state.store(kWriting);
    s.waiters.store(0);
    s.mode.store(kDirect);
    s.tap_mu.unlock();  // taken before the fork by the thread that forked
}

}  // namespace

State& S() {
    // Never destroyed: background tasks may log during exit.
    static State* s = [] {
        auto* st = new State;
        st->sink.store(new Sink{STDERR_FILENO, Format::Text});
        ::pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
        return st;
    }();
    return *s;
}

long CurrentTid() { return static_cast<long>(::syscall(SYS_gettid)); }

}  // namespace logging::detail
