#pragma once

#include "base/error.hpp"
#include "base/secret.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The engine's HTTP client on libcurl: one shared client, one blocking call per request on the
// caller's thread, a total time-out per request that covers the body, cancellation through a stop
// token, and bounded response bodies.
namespace tolvet::http {

struct Header {
  std::string name;  // lower case in responses
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  // Headers that carry a secret (API keys, bearer tokens). A request holding any goes only to an
  // https address or over plain http to this computer; their values never appear in an error.
  std::vector<std::pair<std::string, Secret>> secret_headers;
  std::string body;
  // The whole exchange, body included; the client's default when absent.
  std::optional<std::chrono::milliseconds> timeout;
  // A stop request ends the call at once with an error `is_stopped` recognises.
  std::stop_token stop;
};

struct Response {
  long status = 0;
  std::vector<Header> headers;
  // The whole body, unless it was streamed.
  std::string body;
  bool streamed = false;

  bool ok() const { return status >= 200 && status <= 299; }
  // The first header of that name (any case), when its value is plain visible text.
  std::optional<std::string> header(std::string_view name) const;
};

// A streamed body: `wants_stream` sees the status and headers once, before the first byte. When it
// answers yes, every piece of the body goes to `on_chunk` rather than into the response, until the
// body ends or `on_chunk` answers false (the reader has what it needs; not an error).
struct Stream {
  std::function<bool(const Response&)> wants_stream;
  std::function<bool(std::string_view)> on_chunk;
};

class Client {
 public:
  struct Options {
    std::chrono::milliseconds timeout{std::chrono::seconds(600)};
    // A separate bound on connecting; none by default, so connecting counts against `timeout` only.
    std::optional<std::chrono::milliseconds> connect_timeout{};
    // Largest body read, whole or streamed.
    std::size_t max_body = 64u << 20;
    // When set, a connection opens only to an address (text form) it accepts, checked on the
    // address actually connected to, and no proxy is used.
    std::function<bool(const std::string& address)> reachable{};
    // Certificates (PEM) trusted in place of the system's, for a service with its own authority.
    std::string ca_pem{};
  };

  // Throws `Error` when libcurl cannot be set up.
  explicit Client(Options options);
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the answer. Any status is an answer; failures to connect, time-outs,
  // a broken or oversized body, a refused address and a stop throw `Error`. Safe to call from many
  // threads at once.
  Response send(const Request& req) const;
  Response send(const Request& req, const Stream& stream) const;

  const Options& options() const { return options_; }

  // libcurl's shared state and the pool of idle handles (opaque).
  struct Shared;

 private:
  Options options_;
  std::unique_ptr<Shared> shared_;
};

// "Bearer " and the key, for an authorization header.
Secret bearer(const Secret& key);

// Whether the error is the one a stop request gives.
bool is_stopped(const Error& e);
// The error a stop request gives, for callers that stop between requests.
Error stopped_error(std::string message);

// The URL with every trailing "/" removed.
std::string trim_slashes(std::string_view url);

// Whether a URL may carry keys: "https", or "http" to this machine's own loopback address
// (localhost, 127.0.0.1, [::1]). False for anything that does not parse as a URL.
bool secure_or_loopback(std::string_view url);

}  // namespace tolvet::http
