/*
 * Checks how a connection is judged to come from this computer. is_local weighs the peer's
 * address, the request headers and the server's port together, and a single wrong sign makes the
 * caller remote. names_local_host looks only at one text, a host with or without scheme and port,
 * and says whether it names this machine.
 */
#include "bridge/local.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>

namespace tolvet::bridge {
namespace {

namespace http = boost::beast::http;
using boost::asio::ip::make_address;

// Values are std::string so that empty ones and raw bytes can be given. insert keeps an earlier
// field of the same name instead of replacing it.
http::fields headers(std::initializer_list<std::pair<const char*, std::string>> list) {
  http::fields f;
  for (const auto& [name, value] : list) f.insert(name, value);
  return f;
}

TEST(IsLocal, DecidesByPeerRelayHeadersHostAndOrigin) {
  const std::uint16_t port = 7777;
  struct Case {
    const char* peer;
    http::fields headers;
    bool local;
    const char* why;
  } cases[] = {
      {"127.0.0.1", headers({{"Host", "127.0.0.1:7777"}}), true, "plain loopback"},
      {"127.0.0.5", headers({{"Host", "localhost"}}), true, "any 127/8 peer"},
      {"::1", headers({{"Host", "[::1]:7777"}, {"Origin", "http://[::1]:7777"}}), true, "IPv6 loopback"},
      {"127.0.0.1", headers({{"Host", "localhost:7777"}, {"Origin", "http://localhost:7777"}}), true, "own origin"},
      {"127.0.0.1", headers({{"Host", "localhost:7777"}, {"Origin", "http://127.0.0.1:7777"}}), true, "own origin"},
      {"::1", headers({{"Host", "[::1]:7777"}, {"Origin", "http://[::1]:7777"}, {"X-Forwarded-For", "1.2.3.4"}}),
       false, "relayed"},
      {"127.0.0.1", headers({{"Host", "localhost"}, {"x-real-ip", ""}}), false, "relayed, empty value"},
      {"127.0.0.1", headers({{"Host", "localhost"}, {"CF-Ray", "x"}}), false, "tunnel header"},
      {"127.0.0.1", headers({{"Host", "localhost"}, {"Forwarded", "for=1.2.3.4"}}), false, "forwarded"},
      {"127.0.0.1", headers({{"Host", "localhost"}, {"Tailscale-User-Login", "a"}}), false, "tailscale"},
      {"127.0.0.1", headers({}), false, "no Host"},
      {"127.0.0.1", headers({{"Host", "Localhost:7777"}}), false, "case-sensitive"},
      {"127.0.0.1", headers({{"Host", "localhost.:7777"}}), false, "trailing dot"},
      {"127.0.0.1", headers({{"Host", "evil.example:7777"}}), false, "rebinding name"},
      {"127.0.0.1", headers({{"Host", "localhost\x01"}}), false, "unreadable Host"},
      {"127.0.0.1", headers({{"Host", "localhost"}, {"Origin", "null"}}), false, "Origin null"},
      {"127.0.0.1", headers({{"Host", "localhost"}, {"Origin", ""}}), false, "empty Origin"},
      {"127.0.0.1", headers({{"Host", "localhost"}, {"Origin", "http://localhost:5173"}}), false,
       "page of another local port"},
      {"127.0.0.1", headers({{"Host", "localhost"}, {"Origin", "https://localhost:7777"}}), false, "other scheme"},
      {"127.0.0.1", headers({{"Host", "localhost"}, {"Origin", "http://evil.example"}}), false, "foreign page"},
      {"127.0.0.1", headers({{"Host", "localhost"}, {"Origin", "http://localhost:7777\xC3\xA9"}}), true,
       "unreadable Origin counts as absent"},
      {"192.168.1.20", headers({{"Host", "localhost:7777"}}), false, "LAN peer"},
      {"::ffff:127.0.0.1", headers({{"Host", "localhost:7777"}}), false, "IPv4-mapped"},
      {"::2", headers({{"Host", "localhost"}}), false, "other IPv6"},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local(make_address(c.peer), c.headers, port), c.local) << c.why;
}

TEST(IsLocal, NamesOfThisComputer) {
  struct Case {
    const char* value;
    bool local;
  } cases[] = {
      {"localhost", true},       {"127.0.0.1:1", true},           {"[::1]", true},
      {"[::1]:80", true},        {"http://localhost", true},      {"https://localhost:3", true},
      {"http://http://localhost", true},                          {"https://http://localhost", false},
      {"[[::1]", true},          {"[::1", true},                  {"", false},
      {"http://", false},        {"::1", false},                  {"127.0.0.2", false},
      {"LOCALHOST", false},
  };
  for (const auto& c : cases) EXPECT_EQ(names_local_host(c.value), c.local) << c.value;
}

}  // namespace
}  // namespace tolvet::bridge
