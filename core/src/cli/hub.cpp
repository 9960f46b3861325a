/*
 * Keeps a table of running turns, keyed by a serial number and searched by bearer token.
 * Hub::admit stores a turn and hands back a Pass whose destructor erases that entry, so a token
 * finds its turn only while the pass lives. The turn table and the endpoint's port have separate
 * mutexes, so starting the endpoint doesn't hold up token lookups.
 */
#include "cli/hub.hpp"

#include "cli/endpoint.hpp"
#include "crypto/crypto.hpp"
#include "engine/engine_state.hpp"

namespace tolvet::claude_code {

Secret new_token() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string bytes = crypto::random_bytes(16);
  std::string hex(32, '0');
  // Each byte becomes two digits, high half first: 0xa7 gives "a7". The cast to unsigned char
  // keeps bytes from 0x80 up from turning into negative indexes.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    hex[2 * i] = kHex[b >> 4];
    hex[2 * i + 1] = kHex[b & 15];
  }
  OPENSSL_cleanse(bytes.data(), bytes.size());
  Secret token(hex);
  OPENSSL_cleanse(hex.data(), hex.size());
  return token;
}

// The move empties `other.hub_`, so the moved-from pass skips the drop in its destructor and the
// entry stays registered.
Pass::Pass(Pass&& other) noexcept
    : hub_(std::move(other.hub_)), serial_(other.serial_), token_(std::move(other.token_)) {}

Pass::~Pass() {
  if (hub_) hub_->drop(serial_);
}

Pass Hub::admit(Turn turn) {
  Secret token = new_token();
  std::lock_guard lock(mu_);
  // A token already present (which 128 random bits make unheard of) loses its old turn.
  std::erase_if(turns_, [&](const auto& e) { return e.second.token == token; });
  const std::uint64_t serial = ++next_;
  turns_.emplace(serial, Entry{token, std::move(turn)});
  // shared_from_this needs a hub owned by a shared_ptr, as hub_of makes it. The pass then keeps
  // the hub alive until its own drop has run.
  return Pass(shared_from_this(), serial, std::move(token));
}

std::optional<Turn> Hub::turn(std::string_view token) const {
  if (token.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  for (const auto& [serial, e] : turns_)
    if (e.token.equals(token)) return e.turn;
  return std::nullopt;
}

std::size_t Hub::size() const {
  std::lock_guard lock(mu_);
  return turns_.size();
}

void Hub::drop(std::uint64_t serial) {
  std::lock_guard lock(mu_);
  turns_.erase(serial);
}

std::uint16_t Hub::port(const Tolvet& engine) {
  // Held while the endpoint starts, so two first callers can't start two endpoints.
  std::lock_guard lock(port_mu_);
  if (port_) return *port_;
  const std::uint16_t p = start_endpoint(engine);
  port_ = p;
  return p;
}

std::shared_ptr<Hub> hub_of(const Tolvet& engine) {
  auto state = engine.state();
  std::lock_guard lock(state->turn_hub_mu);
  if (!state->turn_hub) state->turn_hub = std::make_shared<Hub>();
  return state->turn_hub;
}

}  // namespace tolvet::claude_code
