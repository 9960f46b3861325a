/*
 * Calls run() again after an exception, which Asio allows without a restart(), and stops when
 * run() returns normally.
 */
#include "net/io_loop.hpp"

#include <cstdio>
#include <exception>

namespace tolvet::net {

void run_io(boost::asio::io_context& io, const char* who) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[%s] %s\n", who, e.what());
    }
  }
}

}  // namespace tolvet::net
