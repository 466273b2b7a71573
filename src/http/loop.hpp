#pragma once
// The event loop shared by every server and WebSocket connection of the
// process: one io_context per I/O thread (one per core the process may run
// on), each run by a thread of its own for the life of the process. Included
// only by the translation units that hold Asio (the server and its WebSocket
// connections).

#include <boost/asio/io_context.hpp>

namespace http::detail {

// The next loop, in turn, for a new connection.
boost::asio::io_context& NextLoop();

}  // namespace http::detail
