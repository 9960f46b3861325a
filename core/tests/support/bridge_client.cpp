#include "bridge_client.hpp"

#include "patience.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <sys/socket.h>
#include <sys/time.h>

#include <cctype>
#include <chrono>
#include <stdexcept>

namespace tolvet::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Reads on the socket give up after the test's patience.
void read_deadline(tcp::socket& s) {
  timeval tv{std::chrono::duration_cast<std::chrono::seconds>(kPatience).count(), 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace

struct WsClient::Impl {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buffer;

  // Reads the next frame into `buffer`; throws its error, or timed_out after the test's patience. (A
  // blocking read would wait for ever: the socket's own receive deadline only makes the read poll.)
  void read_frame() {
    buffer.clear();
    beast::error_code ec;
    bool done = false;
    ws.async_read(buffer, [&](beast::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    io.restart();
    io.run_for(kPatience);
    if (!done) {
      beast::error_code ignored;
      ws.next_layer().cancel(ignored);
      io.restart();
      io.run();
      throw beast::system_error(asio::error::timed_out);
    }
    if (ec) throw beast::system_error(ec);
  }
};

WsClient::WsClient(std::uint16_t port, const Headers& headers) : impl_(std::make_unique<Impl>()) {
  auto& sock = impl_->ws.next_layer();
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  read_deadline(sock);
  std::string host = "127.0.0.1:" + std::to_string(port);
  Headers extra;
  for (const auto& [n, v] : headers) {
    std::string lower;
    for (char c : n) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "host")
      host = v;
    else
      extra.emplace_back(n, v);
  }
  impl_->ws.set_option(websocket::stream_base::decorator([extra](websocket::request_type& req) {
    for (const auto& [n, v] : extra) req.set(n, v);
  }));
  impl_->ws.read_message_max(128u << 20);
  impl_->ws.handshake(host, "/ws");
}

WsClient::~WsClient() {
  beast::error_code ec;
  impl_->ws.next_layer().close(ec);
}

void WsClient::send(const Json& message) { send_text(message.dump()); }

void WsClient::send_text(const std::string& text) {
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text));
}

void WsClient::send_binary(const std::string& bytes) {
  impl_->ws.binary(true);
  impl_->ws.write(asio::buffer(bytes));
}

std::string WsClient::recv_text() {
  impl_->read_frame();
  return beast::buffers_to_string(impl_->buffer.data());
}

Json WsClient::recv() { return Json::parse(recv_text()); }

Json WsClient::recv_reply() {
  for (;;) {
    Json j = recv();
    if (j.is_object() && (j.contains("event") || j.contains("ping"))) continue;
    return j;
  }
}

Json WsClient::recv_event(const std::string& type) {
  for (;;) {
    Json j = recv();
    if (j.is_object() && j.contains("event") && j["event"].value("type", "") == type) return j["event"];
  }
}

bool connection_ended(const std::exception& e) {
  const auto* failure = dynamic_cast<const beast::system_error*>(&e);
  if (!failure) return false;
  const auto& code = failure->code();
  return code == websocket::error::closed || code == asio::error::eof || code == asio::error::connection_reset ||
         code == asio::error::broken_pipe;
}

bool WsClient::ended() { return ends_within(0); }

bool WsClient::ends_within(int frames) {
  for (int i = 0; i <= frames; ++i) {
    try {
      impl_->read_frame();
    } catch (const beast::system_error& e) {
      return connection_ended(e);
    }
  }
  return false;
}

bool WsClient::ends_after_events() {
  for (;;) {
    Json j;
    try {
      j = recv();
    } catch (const beast::system_error& e) {
      return connection_ended(e);
    }
    if (!j.is_object() || !(j.contains("event") || j.contains("ping"))) return false;
  }
}

Json WsClient::call(const Json& id, const Json& req) {
  send(Json{{"id", id}, {"req", req}});
  for (;;) {
    Json j = recv_reply();
    if (j.is_object() && j.contains("id") && j["id"] == id) return j;
  }
}

std::uint16_t WsClient::local_port() const {
  beast::error_code ec;
  const auto at = impl_->ws.next_layer().local_endpoint(ec);
  return ec ? 0 : at.port();
}

std::string raw_http(std::uint16_t port, const std::string& request) {
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  read_deadline(sock);
  asio::write(sock, asio::buffer(request));
  std::string out;
  beast::error_code ec;
  char buf[4096];
  for (;;) {
    std::size_t n = sock.read_some(asio::buffer(buf), ec);
    out.append(buf, n);
    if (ec) break;
  }
  if (ec != asio::error::eof && ec != asio::error::connection_reset)
    throw std::runtime_error("raw HTTP read failed: " + ec.message());
  return out;
}

int http_status(const std::string& answer) {
  auto sp = answer.find(' ');
  if (sp == std::string::npos) return 0;
  return std::stoi(answer.substr(sp + 1, 3));
}

std::string http_body(const std::string& answer) {
  auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

std::optional<std::string> http_header(const std::string& answer, const std::string& name) {
  auto head_end = answer.find("\r\n\r\n");
  std::string head = answer.substr(0, head_end);
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos < head.size()) {
    std::size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string n = line.substr(0, colon);
      if (n.size() == name.size() &&
          std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        return v;
      }
    }
    pos = next;
  }
  return std::nullopt;
}

}  // namespace tolvet::testing
