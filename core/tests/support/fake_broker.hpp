#pragma once

#include "base/json.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace tolvet::testing {

// One broker call as the fake opened it.
struct BrokerCall {
  std::string action;          // "exchange" or "refresh"
  std::string provider;        // the body's "provider"
  std::string authorization;   // the header as sent
  Json opened;                 // the sealed members, opened; null when the box did not open
};

// The maker's sign-in broker on 127.0.0.1 at a free port, holding a test X25519 key: it opens each
// "/v1/oauth/{action}" box with "{provider}:{action}", and answers the next scripted token answer
// sealed to the call's "reply_key" with "{provider}:answer", or a scripted failure as it is. With
// nothing scripted it answers 500. Stops itself when dropped.
class FakeBroker {
 public:
  FakeBroker();
  ~FakeBroker();
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  std::string base_url() const;
  // The public key to build into the program under test.
  std::string public_key() const;

  // The next call's token answer, sealed.
  void answer(Json token_answer);
  // The next call's answer as it is: a status and a body (for failures and broken boxes).
  void answer_plain(int status, std::string body);
  // Holds each answer until `calls` calls have arrived or `patience` has passed.
  void gather(std::size_t calls, std::chrono::milliseconds patience);

  std::vector<BrokerCall> calls() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace tolvet::testing
