#pragma once

#include "base/secret.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

// The small HTTP server on 127.0.0.1 to which the browser comes back after a sign-in.
namespace tolvet::oauth {

// A TCP listener bound to 127.0.0.1 on a port the system picks. Closed when dropped.
class Listener {
 public:
  // Throws `Error` with the system's words when no port can be bound.
  static Listener bind();
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();

  std::uint16_t port() const;
  // Stops listening at once; a browser that comes back later finds nothing there.
  void close();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct CallbackLimits {
  // The whole wait for the browser.
  std::chrono::milliseconds total = std::chrono::seconds(300);
  // How long one connection may take to send its request, and to take the answer.
  std::chrono::milliseconds connection = std::chrono::seconds(10);
};

// Answers connections one at a time until one brings back `code` with the expected state (its code
// is the result) or `error` with the expected state (throws "the sign-in was cancelled"). Peers
// other than loopback are closed unanswered; every other request gets the empty page and the wait
// goes on. Throws "the sign-in timed out" after `limits.total`, and "the sign-in was stopped" when
// `stop` is requested.
Secret callback(Listener& listener, std::string_view expected_state, const CallbackLimits& limits,
                std::stop_token stop);

// The exact bytes of the answer that shows `message` in the browser.
std::string callback_answer(std::string_view message);

// Equal byte strings; unequal lengths answer at once, equal ones compare every byte.
bool constant_eq(std::string_view a, std::string_view b);

}  // namespace tolvet::oauth
