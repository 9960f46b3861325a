#pragma once

// The registry of running coding-agent turns. A program started for a turn reaches the agents'
// tools through the local MCP endpoint with the turn's bearer token; the token finds the turn here.

#include "base/secret.hpp"
#include "engine/engine.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvet::claude_code {

// What the endpoint needs of a running coding-agent turn.
struct Turn {
  // The tool families offered in this turn (the session's frozen list).
  std::vector<std::string> tools;
  // The agents along the errand chain that led to this turn.
  std::vector<std::int64_t> chain;
  std::int64_t agent_id = 0;
  std::int64_t session_id = 0;
};

class Hub;

// A turn's admission: its bearer token lives until the pass is dropped.
class Pass {
 public:
  Pass(Pass&& other) noexcept;
  Pass& operator=(Pass&&) = delete;
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;
  ~Pass();

  // 32 lowercase hexadecimal digits (128 bits of the system's secure random source).
  const Secret& token() const { return token_; }

 private:
  friend class Hub;
  Pass(std::shared_ptr<Hub> hub, std::uint64_t serial, Secret token)
      : hub_(std::move(hub)), serial_(serial), token_(std::move(token)) {}
  std::shared_ptr<Hub> hub_;
  std::uint64_t serial_ = 0;
  Secret token_;
};

class Hub : public std::enable_shared_from_this<Hub> {
 public:
  // Registers the turn under a fresh token.
  Pass admit(Turn turn);
  // A copy of the turn holding `token`, compared in constant time; none for an unknown, dropped or
  // empty token.
  std::optional<Turn> turn(std::string_view token) const;
  // The number of admitted turns.
  std::size_t size() const;

  // The MCP endpoint's port on 127.0.0.1, starting the endpoint on the engine's local servers on
  // first use. A failure (the bind error, or "could not resolve to any address") stores nothing,
  // so the next call tries again.
  std::uint16_t port(const Tolvet& engine);

 private:
  friend class Pass;
  void drop(std::uint64_t serial);

  struct Entry {
    Secret token;
    Turn turn;
  };
  mutable std::mutex mu_;
  std::map<std::uint64_t, Entry> turns_;
  std::uint64_t next_ = 0;

  std::mutex port_mu_;
  std::optional<std::uint16_t> port_;
};

// The engine's one hub, made on first use.
std::shared_ptr<Hub> hub_of(const Tolvet& engine);

// A fresh bearer token: 128 bits from the system's secure random source as 32 lowercase hex digits.
Secret new_token();

}  // namespace tolvet::claude_code
