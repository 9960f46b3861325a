// The check on the address a connection is about to open to: its text form, refusals that name the
// address, and the close-on-exec socket opened when it is accepted.
#include "net/socket_check.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace http = tolvet::http;

namespace {

// What libcurl hands its open-socket callback for a TCP connection to `address`.
curl_sockaddr tcp_to(const std::string& address) {
  curl_sockaddr out{};
  out.socktype = SOCK_STREAM;
  out.protocol = IPPROTO_TCP;
  sockaddr_in v4{};
  // inet_pton returns 1 only for valid IPv4 text. Other input leaves the family and length at
  // zero, so callers here must pass dotted addresses.
  if (::inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    out.family = AF_INET;
    out.addrlen = sizeof v4;
    // The IPv4 structure is copied as bytes into the generic address field, and addrlen above
    // tells how many of them count.
    std::memcpy(&out.addr, &v4, sizeof v4);
  }
  return out;
}

TEST(AddressText, GivesTheTextFormOfIpv4AndIpv6AndNothingElse) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  ASSERT_EQ(::inet_pton(AF_INET, "203.0.113.7", &v4.sin_addr), 1);
  EXPECT_EQ(http::address_text(AF_INET, reinterpret_cast<const sockaddr*>(&v4)), "203.0.113.7");

  struct Case {
    std::string in, want;
  };
  // The text is the shortened form, not the input: 2001:0db8:0000::0001 comes back as 2001:db8::1.
  // A mapped IPv4 address keeps its ::ffff: prefix, so a test on the text sees it as such.
  for (const Case& c : std::vector<Case>{{"::1", "::1"},
                                         {"2001:0db8:0000::0001", "2001:db8::1"},
                                         {"::ffff:127.0.0.1", "::ffff:127.0.0.1"}}) {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    ASSERT_EQ(::inet_pton(AF_INET6, c.in.c_str(), &v6.sin6_addr), 1) << c.in;
    EXPECT_EQ(http::address_text(AF_INET6, reinterpret_cast<const sockaddr*>(&v6)), c.want) << c.in;
  }

  // A local socket has no IP address, so the answer is nullopt and not some made-up text.
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  EXPECT_EQ(http::address_text(AF_UNIX, reinterpret_cast<const sockaddr*>(&local)), std::nullopt);
}

TEST(OpenCheckedSocket, RefusesWhatTheTestTurnsDownAndNamesIt) {
  const curl_sockaddr addr = tcp_to("10.1.2.3");
  std::vector<std::string> asked;
  std::string refused;
  const curl_socket_t s = http::open_checked_socket(
      addr,
      [&](const std::string& a) {
        asked.push_back(a);
        return false;
      },
      &refused);
  // CURL_SOCKET_BAD from the open-socket callback makes libcurl give up the connection.
  EXPECT_EQ(s, CURL_SOCKET_BAD);
  // The test is asked once, with the bare address.
  EXPECT_EQ(asked, std::vector<std::string>{"10.1.2.3"});
  EXPECT_EQ(refused, "10.1.2.3");
  // Without a place for it, the refusal still stands.
  EXPECT_EQ(http::open_checked_socket(addr, [](const std::string&) { return false; }), CURL_SOCKET_BAD);
}

TEST(OpenCheckedSocket, OpensACloseOnExecSocketForAnAcceptedAddress) {
  std::string refused;
  // The test accepts this one text only, so a socket also proves that the address was passed on
  // exactly.
  const curl_socket_t s =
      http::open_checked_socket(tcp_to("127.0.0.1"), [](const std::string& a) { return a == "127.0.0.1"; }, &refused);
  ASSERT_NE(s, CURL_SOCKET_BAD);
  EXPECT_TRUE(refused.empty());
  const int flags = ::fcntl(s, F_GETFD);
  EXPECT_NE(flags & FD_CLOEXEC, 0);
  ::close(s);
}

TEST(OpenCheckedSocket, AnAddressOfAnotherFamilyIsNeverOffered) {
  // Only the family is filled in, so the refusal must come from it alone.
  curl_sockaddr addr{};
  addr.family = AF_UNIX;
  bool asked = false;
  // The lambda assigns and returns true: if it were asked, it would accept the address and leave a
  // trace in `asked`.
  EXPECT_EQ(http::open_checked_socket(addr, [&](const std::string&) { return asked = true; }), CURL_SOCKET_BAD);
  EXPECT_FALSE(asked);
}

}  // namespace
