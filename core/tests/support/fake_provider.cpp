/*
 * Serves scripted HTTP replies over raw sockets, which gives a test control over how a body is
 * split, stalled or cut off. `serve` accepts connections and starts one thread for each. That
 * thread runs `handle`, which parses a request with Beast, records it and takes the next reply
 * through `next_reply`, then writes it out. The threads share the queues, the open descriptors and
 * the stop flag under `mu_`, and `cv_` signals both a held reply and the shutdown.
 */
#include "fake_provider.hpp"

#include "base/error.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace tolvet::testing {

namespace beast_http = boost::beast::http;

std::string error_text_of(const std::function<void()>& call, const std::string& secret) {
  try {
    // Only `Error` is caught. Any other exception passes through to the test.
    call();
  } catch (const Error& e) {
    if (!secret.empty()) {
      // EXPECT marks the test as failed but carries on, so the text is still returned.
      EXPECT_EQ(e.text().find(secret), std::string::npos) << "the key is in: " << e.text();
    }
    return e.text();
  }
  return "";
}

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

Json RecordedRequest::json() const { return Json::parse(body); }

ScriptedReply ScriptedReply::json(int status, const Json& body) {
  return text(status, body.dump(), "application/json");
}

ScriptedReply ScriptedReply::text(int status, std::string body, std::string content_type) {
  ScriptedReply r;
  r.status = status;
  r.headers = {{"content-type", std::move(content_type)}};
  r.pieces = {std::move(body)};
  return r;
}

ScriptedReply ScriptedReply::events(std::vector<std::string> pieces, End end) {
  ScriptedReply r;
  r.headers = {{"content-type", "text/event-stream; charset=utf-8"}};
  r.pieces = std::move(pieces);
  r.end = end;
  return r;
}

// Defined ahead of the constructor and destructor because `unique_ptr` needs the complete type to
// delete it.
struct FakeProvider::Net {
  int listen_fd = -1;
};

namespace {

// `send` may take only part of the data, so this loops over the rest. MSG_NOSIGNAL turns a write
// to a closed connection into a false result, where SIGPIPE would end the test process.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Frames one HTTP chunk with its size in hex: "hello" becomes "5\r\nhello\r\n". An empty piece
// would give "0\r\n\r\n", which ends the body, so `handle` skips those.
std::string chunk(std::string_view piece) { return fmt::format("{:x}\r\n{}\r\n", piece.size(), piece); }

}  // namespace

FakeProvider::FakeProvider() : net_(std::make_unique<Net>()) {
  net_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (net_->listen_fd < 0) throw std::runtime_error("fake provider: no socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, and `getsockname` below reads back which one it
  // was.
  addr.sin_port = 0;
  if (::bind(net_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(net_->listen_fd, 16) != 0)
    throw std::runtime_error("fake provider: can't listen");
  socklen_t len = sizeof addr;
  ::getsockname(net_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { serve(); });
}

FakeProvider::~FakeProvider() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Wakes threads blocked in `recv` or `send`. The descriptors are only shut down here, since
    // each `handle` closes its own.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  ::shutdown(net_->listen_fd, SHUT_RDWR);
  // Shutting down the listening socket ends the blocked `accept4`. Once the acceptor is joined, no
  // new connection threads can appear.
  acceptor_.join();
  ::close(net_->listen_fd);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // The threads are moved out and joined without the lock, because each needs `mu_` to finish
    // and would otherwise deadlock.
    threads.swap(connections_);
  }
  for (auto& t : threads) t.join();
}

std::string FakeProvider::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

void FakeProvider::push(ScriptedReply reply) {
  std::lock_guard lock(mu_);
  replies_.push_back(std::move(reply));
}

std::vector<RecordedRequest> FakeProvider::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t FakeProvider::connections() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

void FakeProvider::wait_held() {
  std::unique_lock lock(mu_);
  // `held_` never goes down, so after the first held reply later calls return at once.
  cv_.wait(lock, [&] { return held_ > 0 || stopping_; });
}

void FakeProvider::serve() {
  for (;;) {
    int fd = ::accept4(net_->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mu_);
    // Checked under the lock that the destructor uses to set the flag. A connection is therefore
    // either listed in time to be shut down, or closed here.
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) continue;
    // TCP_NODELAY sends each small piece right away instead of letting the system gather them.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    open_fds_.push_back(fd);
    ++accepted_;
    connections_.emplace_back([this, fd] { handle(fd); });
  }
}

std::optional<ScriptedReply> FakeProvider::next_reply(RecordedRequest req) {
  // Recording and taking the reply under one lock means that the order of `requests_` matches the
  // order in which replies were handed out.
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(req));
  if (replies_.empty()) return std::nullopt;
  ScriptedReply r = std::move(replies_.front());
  replies_.pop_front();
  return r;
}

void FakeProvider::handle(int fd) {
  // Bytes read past the end of one request stay here for the next one on the same connection.
  std::string pending;
  char buf[16384];
  for (;;) {
    beast_http::request_parser<beast_http::string_body> parser;
    parser.body_limit(64u << 20);
    boost::beast::error_code ec;
    bool ok = false;
    for (;;) {
      if (!pending.empty()) {
        std::size_t used = parser.put(boost::asio::buffer(pending), ec);
        // Not a failure: the request is incomplete, so the loop goes on to read more.
        if (ec == beast_http::error::need_more) ec = {};
        if (ec) break;
        pending.erase(0, used);
        if (parser.is_done()) {
          ok = true;
          break;
        }
        // The parser stops after the header by default, so whatever is left is offered again
        // before blocking in `recv`.
        if (used > 0) continue;
      }
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
    }
    if (!ok) break;

    const auto& msg = parser.get();
    RecordedRequest rec;
    rec.method = std::string(msg.method_string());
    rec.target = std::string(msg.target());
    for (const auto& f : msg) {
      std::string name(f.name_string());
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      rec.headers[name] = std::string(f.value());
    }
    rec.body = msg.body();

    ScriptedReply reply;
    if (auto r = next_reply(std::move(rec))) {
      reply = std::move(*r);
    } else {
      reply = ScriptedReply::json(500, {{"error", {{"message", "no scripted reply"}}}});
    }

    // A complete reply states its length, so the connection can be reused. The others are chunked
    // and never send the final empty chunk, which lets the client see that the body is unfinished.
    const bool chunked = reply.end != ScriptedReply::End::complete;
    std::string head = fmt::format("HTTP/1.1 {} Scripted\r\n", reply.status);
    for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
    if (chunked) {
      head += "transfer-encoding: chunked\r\n";
    } else {
      std::size_t total = 0;
      for (const auto& p : reply.pieces) total += p.size();
      head += fmt::format("content-length: {}\r\n", total);
    }
    head += "\r\n";
    bool alive = write_all(fd, head);
    for (const auto& p : reply.pieces) {
      if (!alive || p.empty()) continue;
      alive = write_all(fd, chunked ? chunk(p) : p);
    }
    if (!alive) break;
    if (reply.end == ScriptedReply::End::complete) continue;
    if (reply.end == ScriptedReply::End::hold) {
      std::unique_lock lock(mu_);
      ++held_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return stopping_; });
    } else if (reply.end == ScriptedReply::End::endless) {
      // Each filler chunk carries 65536 bytes, "10000" in hex. The loop ends when the client goes
      // away or the server is stopping.
      const std::string filler = chunk(std::string(64 * 1024, 'x'));
      while (write_all(fd, filler)) {
        std::lock_guard lock(mu_);
        if (stopping_) break;
      }
    }
    break;  // drop, hold and endless end the connection
  }
  {
    // Removed from the list before it is closed, so the destructor can't shut down a number that
    // the system has already given to another socket.
    std::lock_guard lock(mu_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  }
  ::close(fd);
}

}  // namespace tolvet::testing
