#pragma once

// Runs an Asio context on the calling thread until it runs out of work or is stopped. A handler
// that throws does not end the thread: the failure is written to standard error after `who`
// ("[who] what") and the context runs on.

#include <boost/asio/io_context.hpp>

namespace tolvet::net {

void run_io(boost::asio::io_context& io, const char* who);

}  // namespace tolvet::net
