#pragma once

// A real engine in a temporary data home with a real bridge on 127.0.0.1 and a free port, serving
// a small interface folder. Waits are shortened; the bridge and the engine stop with the test.

#include "bridge/server.hpp"
#include "bridge_client.hpp"
#include "engine/engine.hpp"
#include "engine/events.hpp"
#include "engine_home.hpp"
#include "phone/pairing.hpp"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace tolvet::testing {

class BridgeTest : public EngineHomeTest {
 protected:
  BridgeTest() {
    write_file(ui() / "index.html", "<html>wendle</html>");
    write_file(ui() / "assets" / "app-1.js", "run()");
  }
  ~BridgeTest() override {
    if (server) server->stop();
  }

  std::filesystem::path ui() const { return root() / "ui"; }

  // Options for a bridge on 127.0.0.1 and a free port with short waits.
  bridge::Options options() const {
    bridge::Options o;
    o.bind = "127.0.0.1";
    o.port = 0;
    o.assets = ui();
    o.timing.deny_delay = std::chrono::milliseconds(20);
    o.timing.ping_every = std::chrono::hours(1);
    o.timing.stream_gap = std::chrono::milliseconds(500);
    // Connections spread over several network threads, however many cores the machine has.
    o.limits.io_threads = 3;
    return o;
  }
  void start(bridge::Options o) { server = bridge::Server::start(engine, std::move(o)); }
  void start() { start(options()); }
  std::uint16_t port() const { return server->port(); }

  std::unique_ptr<WsClient> local() { return std::make_unique<WsClient>(port()); }
  // A remote connection, before its sign-in.
  std::unique_ptr<WsClient> remote() { return std::make_unique<WsClient>(port(), remote_headers()); }

  ScopedEnv no_review_{"TOLVET_REVIEW_CODE", std::nullopt}, no_bind_{"TOLVET_BIND", std::nullopt};
  // The engine, shut down by the base when the test ends.
  Tolvet engine = EngineHomeTest::engine();
  std::unique_ptr<bridge::Server> server;
};

// A fresh pairing code of the engine's store.
inline std::string new_code(Tolvet& t) { return phone::start_pairing(*t.db(), true).code; }

// A remote phone paired with a fresh code on a connection of its own; gives its token and its
// device's id.
inline std::unique_ptr<WsClient> paired_phone(std::uint16_t port, Tolvet& engine, std::string* token = nullptr,
                                              std::int64_t* id = nullptr) {
  auto phone = std::make_unique<WsClient>(port, remote_headers());
  const std::string code = new_code(engine);
  phone->recv();
  phone->send(Json{{"auth", {{"pair", code}}}});
  Json accepted = phone->recv();
  if (accepted["auth"] != "ok") throw std::runtime_error("pairing failed: " + accepted.dump());
  if (token) *token = accepted["token"];
  if (id) *id = accepted["device"]["id"].get<std::int64_t>();
  return phone;
}

// A paired phone's further connection, signed in with its device token.
inline std::unique_ptr<WsClient> again(std::uint16_t port, const std::string& token) {
  auto ws = std::make_unique<WsClient>(port, remote_headers());
  ws->recv();
  ws->send(Json{{"auth", {{"token", token}}}});
  if (ws->recv()["auth"] != "ok") throw std::runtime_error("the phone's token was refused");
  return ws;
}

// Every paired phone is removed, as the computer's "revoke_device" does, and the change announced:
// the bridge ends their connections.
inline void revoke_every_phone(Tolvet& engine) {
  {
    auto db = engine.db();
    for (const Device& d : db->devices()) db->device_revoke(d.id);
  }
  engine.emit(ev::Devices{});
}

// The answer to a request past its caller's bounds.
inline constexpr const char* kTooMany = "too many requests at once; try again";

// Whether the connection is answered a request, as request `id`.
inline bool served(WsClient& ws, int id) { return ws.call(id, {{"op", "whoami"}}).contains("ok"); }

}  // namespace tolvet::testing
