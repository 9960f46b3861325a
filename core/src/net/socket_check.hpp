#pragma once

#include <curl/curl.h>
#include <sys/socket.h>

#include <functional>
#include <optional>
#include <string>

// The socket libcurl opens for a connection, checked on the address it is about to connect to
// (after any name lookup, so a name that resolves somewhere unexpected is still caught).
namespace tolvet::http {

// The text form of an IPv4 or IPv6 socket address of that family ("203.0.113.7", "2001:db8::1");
// none for other families.
std::optional<std::string> address_text(int family, const sockaddr* addr);

// A socket for `addr`, close-on-exec from the call that makes it (libcurl's own socket is not, and
// would reach every process started while the connection lives); CURL_SOCKET_BAD when it cannot be
// made.
curl_socket_t open_socket(const curl_sockaddr& addr);

// The socket of `open_socket` when `accept` takes the text form of `addr`, else CURL_SOCKET_BAD; the
// refused address goes to `refused` when one is given.
curl_socket_t open_checked_socket(const curl_sockaddr& addr, const std::function<bool(const std::string&)>& accept,
                                  std::string* refused = nullptr);

}  // namespace tolvet::http
