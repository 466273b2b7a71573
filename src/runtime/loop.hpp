#pragma once
// The event loops shared by every server and WebSocket connection of the
// process: one io_context per I/O thread (one per core the process may run
// on, UsableCores), each run by a thread of its own for the life of the
// process, which marks itself a loop's (fiber::MarkLoopThread) as it begins.
// Included only by the translation units that hold Asio (the HTTP server,
// its connections and its WebSocket connections).

#include <boost/asio/io_context.hpp>

namespace runtime {

// The next loop, in turn, for a new connection. The loops start with the
// first call.
boost::asio::io_context& NextLoop();

}  // namespace runtime
