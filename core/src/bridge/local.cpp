/*
 * Decides whether a request comes from this computer by requiring several signs to agree: the peer
 * address, the absence of relay headers, the Host header and, when readable, the Origin. is_local
 * runs these checks in turn and the first that fails settles the answer as false.
 */
#include "bridge/local.hpp"

#include <array>
#include <string>

namespace tolvet::bridge {

namespace {

// Headers that proxies and tunnels add: a request carrying any of them was relayed.
constexpr std::array<std::string_view, 9> kRelayHeaders = {
    "x-forwarded-for", "x-forwarded-host", "x-forwarded-proto", "x-real-ip",           "forwarded",
    "cf-connecting-ip", "cf-ray",          "tailscale-user-login", "tailscale-user-name"};

bool loopback(const boost::asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
  return a.to_v6() == boost::asio::ip::address_v6::loopback();
}

bool strip_prefix(std::string_view& s, std::string_view prefix) {
  if (s.substr(0, prefix.size()) != prefix) return false;
  s.remove_prefix(prefix.size());
  return true;
}

}  // namespace

bool readable(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

bool names_local_host(std::string_view value) {
  while (strip_prefix(value, "http://")) {
  }
  while (strip_prefix(value, "https://")) {
  }
  if (value.empty()) return false;
  std::string_view host;
  // Brackets keep an IPv6 address's colons from being taken for the port's: "[::1]:80" is cut at
  // the bracket to "[::1", then to "::1", while "localhost:80" is cut at the colon.
  if (value.front() == '[') {
    host = value.substr(0, value.find(']'));
    while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  } else {
    host = value.substr(0, value.find(':'));
  }
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

bool is_local(const boost::asio::ip::address& peer, const boost::beast::http::fields& headers, std::uint16_t port) {
  if (!loopback(peer)) return false;
  for (auto name : kRelayHeaders)
    if (headers.find(boost::beast::string_view(name.data(), name.size())) != headers.end()) return false;

  auto host = headers.find(boost::beast::http::field::host);
  if (host == headers.end()) return false;
  std::string_view host_value(host->value().data(), host->value().size());
  if (!readable(host_value) || !names_local_host(host_value)) return false;

  auto origin = headers.find(boost::beast::http::field::origin);
  if (origin != headers.end()) {
    std::string_view o(origin->value().data(), origin->value().size());
    if (readable(o)) {
      const std::string p = std::to_string(port);
      if (o != "http://localhost:" + p && o != "http://127.0.0.1:" + p && o != "http://[::1]:" + p) return false;
    }
  }
  return true;
}

}  // namespace tolvet::bridge
