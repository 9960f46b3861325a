#pragma once

// A browser coming back to a sign-in's callback port on this computer, over a plain socket, so the
// answer's bytes are seen exactly as sent.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace tolvet::testing {

// A connection to the callback port of this computer; -1 when nothing listens there.
inline int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The browser coming back: one request written, the whole answer read until the server closes.
inline std::string browse(std::uint16_t port, const std::string& target) {
  int fd = connect_to(port);
  if (fd < 0) return "refused";
  const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/html\r\n\r\n";
  [[maybe_unused]] auto w = ::write(fd, req.data(), req.size());
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// The callback's answer showing `message`.
inline std::string page(const std::string& message) {
  const std::string body =
      "<!doctype html><meta charset=utf-8><meta name=referrer content=no-referrer><title>Wendle</title><body "
      "style=\"font:16px system-ui;padding:3em\">" +
      message + "</body>";
  return "HTTP/1.1 200 OK\r\ncontent-type: text/html; charset=utf-8\r\ncache-control: no-store\r\nreferrer-policy: "
         "no-referrer\r\ncontent-length: " +
         std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + body;
}

}  // namespace tolvet::testing
