#pragma once

// The bridge: the local HTTP and WebSocket server that serves the web interface to browsers and
// phones and runs their requests against the engine.

#include "engine/engine.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tolvet::bridge {

// One file of the web interface: its bytes, MIME type and content encoding ("br" or "").
struct Asset {
  std::string body;
  std::string mime;
  std::string encoding;
};
// The program's stored web interface: a request path ("/index.html") to its file, if any.
using AssetFn = std::function<std::optional<Asset>(std::string_view path)>;
// Where the web interface comes from: a folder on disk, or the program's stored files.
using Assets = std::variant<std::filesystem::path, AssetFn>;

struct Options {
  std::string bind = "127.0.0.1";
  std::uint16_t port = 7777;  // 0 picks a free port (tests)
  Assets assets;
};

// A running bridge. `start` binds and serves on threads of its own and throws tolvet::Error when
// it cannot bind; `stop` (also run by the destructor) closes every connection and joins.
class Server {
 public:
  static std::unique_ptr<Server> start(Tolvet engine, Options options);
  ~Server();
  std::uint16_t port() const;
  void stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvet::bridge
