/*
 * Turns a resolved address into text, lets the caller's predicate judge that text, and only then
 * creates a socket.
 */
#include "net/socket_check.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace tolvet::http {

std::optional<std::string> address_text(int family, const sockaddr* addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  const void* raw = nullptr;
  if (family == AF_INET)
    raw = &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr;
  else if (family == AF_INET6)
    raw = &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
  if (!raw || !::inet_ntop(family, raw, buf, sizeof buf)) return std::nullopt;
  return std::string(buf);
}

curl_socket_t open_socket(const curl_sockaddr& addr) {
  // The flag is part of the call itself, leaving no gap in which another thread could fork and
  // exec with the descriptor open.
  const int fd = ::socket(addr.family, addr.socktype | SOCK_CLOEXEC, addr.protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

curl_socket_t open_checked_socket(const curl_sockaddr& addr, const std::function<bool(const std::string&)>& accept,
                                  std::string* refused) {
  const auto text = address_text(addr.family, &addr.addr);
  // An address with no text form is refused without asking `accept`, and `refused` keeps its old
  // value.
  if (!text) return CURL_SOCKET_BAD;
  if (!accept(*text)) {
    if (refused) *refused = *text;
    return CURL_SOCKET_BAD;
  }
  return open_socket(addr);
}

}  // namespace tolvet::http
