#pragma once

// A blocking WebSocket client of the bridge on loopback, for the benches: a local caller, or a
// remote phone signed in with its token (the bridge takes a caller from another address for remote).

#include "base/json.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace tolvet::bench {

class WsClient {
 public:
  explicit WsClient(std::uint16_t port, const std::optional<std::string>& token = std::nullopt) {
    namespace asio = boost::asio;
    namespace websocket = boost::beast::websocket;
    using tcp = asio::ip::tcp;
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.next_layer().set_option(tcp::no_delay(true));
    ws_.read_message_max(64u << 20);
    ws_.auto_fragment(false);  // one frame per message, as browsers send them
    if (token)
      ws_.set_option(websocket::stream_base::decorator(
          [](websocket::request_type& r) { r.set("X-Forwarded-For", "203.0.113.9"); }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws");
    ws_.text(true);
    read();  // the welcome, or the call to sign in
    if (token) {
      ws_.write(asio::buffer(Json{{"auth", {{"token", *token}}}}.dump()));
      if (Json::parse(read())["auth"] != "ok") throw std::runtime_error("the phone was not signed in");
    }
  }
  void send(const std::string& text) { ws_.write(boost::asio::buffer(text)); }
  // Ends the connection from any thread: a read waiting on it, on another thread, ends with an error.
  void hang_up() { ::shutdown(ws_.next_layer().native_handle(), SHUT_RDWR); }
  std::string read() {
    buffer_.clear();
    ws_.read(buffer_);
    return boost::beast::buffers_to_string(buffer_.data());
  }
  // The next answer to a request (not an event or a ping).
  std::string answer() {
    for (;;) {
      std::string t = read();
      if (t.rfind("{\"event\"", 0) != 0 && t.rfind("{\"ping\"", 0) != 0) return t;
    }
  }

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{io_};
  boost::beast::flat_buffer buffer_;
};

}  // namespace tolvet::bench
