#pragma once

#include "base/json.hpp"

#include <condition_variable>
#include <functional>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tolvet::testing {

// The text of the `Error` the call throws ("" when it succeeds); the text must never hold `secret`.
std::string error_text_of(const std::function<void()>& call, const std::string& secret = {});

// One request as the fake server received it.
struct RecordedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  std::optional<std::string> header(const std::string& name) const;
  Json json() const;  // the body parsed (throws when it is not JSON)
};

// One scripted answer. The body goes out piece by piece, each piece in its own write.
struct ScriptedReply {
  enum class End {
    complete,  // the whole body, then the connection stays open for the next request
    drop,      // the pieces, then the connection is cut without finishing the body
    hold,      // the pieces, then nothing more until the server stops
    endless,   // the pieces, then filler bytes for as long as the client reads
  };
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> pieces;
  End end = End::complete;

  static ScriptedReply json(int status, const Json& body);
  static ScriptedReply text(int status, std::string body, std::string content_type = "text/plain");
  // A "text/event-stream" answer with status 200.
  static ScriptedReply events(std::vector<std::string> pieces, End end = End::complete);
};

// A model provider on 127.0.0.1 at a free port that records every request and replays scripted
// answers in order. A request with no answer left gets status 500. Stops itself when dropped.
class FakeProvider {
 public:
  FakeProvider();
  ~FakeProvider();
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  // "http://127.0.0.1:{port}"
  std::string base_url() const;
  std::uint16_t port() const { return port_; }

  void push(ScriptedReply reply);
  std::vector<RecordedRequest> requests() const;
  // How many connections were accepted so far.
  std::size_t connections() const;
  // Blocks until a `hold` answer has written its pieces.
  void wait_held();

 private:
  struct Net;
  void serve();
  void handle(int fd);
  std::optional<ScriptedReply> next_reply(RecordedRequest req);

  std::unique_ptr<Net> net_;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ScriptedReply> replies_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::thread> connections_;
  std::vector<int> open_fds_;
  bool stopping_ = false;
  int held_ = 0;
  std::size_t accepted_ = 0;
  std::thread acceptor_;
};

}  // namespace tolvet::testing
