#pragma once

// Whether a caller is on this computer. A local caller uses the interface without signing in.

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/fields.hpp>

#include <cstdint>
#include <string_view>

namespace tolvet::bridge {

// Every byte a visible ASCII character or a tab.
bool readable(std::string_view value);

// Whether a Host or Origin value names this computer: "localhost", "127.0.0.1" or "::1" once
// leading "http://" and "https://" and any port are taken off (case-sensitive).
bool names_local_host(std::string_view value);

// True only when the peer is a loopback address (127.0.0.0/8 or exactly ::1), no proxy or tunnel
// header is present, the Host header names this computer, and an Origin header, when there is a
// readable one, is exactly one of the bridge's own origins (http://localhost, 127.0.0.1 or [::1]
// on `port`): a page served from another local port is not this computer's interface.
bool is_local(const boost::asio::ip::address& peer, const boost::beast::http::fields& headers, std::uint16_t port);

}  // namespace tolvet::bridge
