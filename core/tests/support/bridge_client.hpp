#pragma once

// Clients of the bridge for tests: a WebSocket client and a raw HTTP exchange, both on loopback.
// Every read gives up after the tests' patience (patience.hpp), so a test run by hand that waits for
// a frame that never comes fails instead of hanging.

#include "base/json.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvet::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A header that makes a loopback client count as remote: relayed requests are never local.
inline Headers remote_headers() { return {{"X-Forwarded-For", "203.0.113.9"}}; }

class WsClient {
 public:
  // Opens ws://127.0.0.1:{port}/ws with Host "127.0.0.1:{port}" unless `headers` names one.
  explicit WsClient(std::uint16_t port, const Headers& headers = {});
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  void send(const Json& message);
  void send_text(const std::string& text);
  void send_binary(const std::string& bytes);
  // The next text frame, parsed; throws when the connection ends or nothing comes in time.
  Json recv();
  // The next frame's raw text.
  std::string recv_text();
  // The next frame that is not an event or a ping (an answer or a sign-in message).
  Json recv_reply();
  // The next event frame's event whose "type" is `type`, skipping others.
  Json recv_event(const std::string& type);
  // True when the server ends the connection before sending any further frame.
  bool ended();
  // True when the server ends the connection within the next `frames` frames (those are skipped).
  bool ends_within(int frames);
  // True when the server ends the connection with nothing but events (or pings) before the end.
  bool ends_after_events();
  // Sends a request {"id", "req"} and waits for its answer.
  Json call(const Json& id, const Json& req);
  // The port of this end of the connection.
  std::uint16_t local_port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether `e`, thrown by a WsClient, means the server ended the connection (closed, reset, or a
// send into a socket it had closed), rather than another failure.
bool connection_ended(const std::exception& e);

// Sends `request` as it is to 127.0.0.1:{port} and reads the whole answer until the server closes.
std::string raw_http(std::uint16_t port, const std::string& request);

// The status code of a raw answer, its body, and one of its headers (name in any case).
int http_status(const std::string& answer);
std::string http_body(const std::string& answer);
std::optional<std::string> http_header(const std::string& answer, const std::string& name);

}  // namespace tolvet::testing
