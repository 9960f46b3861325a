#pragma once

#include "store/records.hpp"
#include "tools/executor.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvet {
class Tolvet;
}

// The web tools: `web_search` through a public search service's results page, `web_fetch` of one
// public page. Nothing on this computer or its network is reached: every address is resolved,
// checked, and connected to only as checked, on the first request and on every redirect.
namespace tolvet::tools {

// The fixed browser-like user agent of every request of the web and connector tools.
inline constexpr std::string_view kWebUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 "
    "Safari/605.1.15 Wendle/0.1";

// How the web tools reach the network.
struct WebNet {
  // Host name and port to addresses in text form; a failure throws `Error` with the resolver's
  // words. Default: the system's resolver.
  std::function<std::vector<std::string>(const std::string& host, std::uint16_t port)> resolve;
  // Whether an address (text form) may be connected to. Default: `public_ip`.
  std::function<bool(const std::string& address)> reachable;
  // The whole exchange, redirects and body included.
  std::chrono::milliseconds timeout{20000};
  // The most of a body that is read; the rest is left unread and the text says so.
  std::size_t max_body = 5u << 20;
};

// The engine's way to the network: its hooks' resolver and address test when set.
WebNet web_net(const Tolvet& t);

// Whether an IP address (IPv4 or IPv6 text) is publicly routable; false for anything else.
bool public_ip(std::string_view address);
// Whether a host name is one of this computer or its network by its name alone: localhost in any
// case, or a name ending in ".localhost", ".local" or ".internal".
bool local_name(std::string_view host);

// A checked address: its normal form, host (brackets stripped), port and resolved addresses.
struct CheckedUrl {
  std::string url;
  std::string host;
  std::uint16_t port = 0;
  std::vector<std::string> addresses;
};
// Checks that a text is a full http(s) address whose host resolves to reachable addresses only;
// else the refusal meant for the model.
std::variant<CheckedUrl, std::string> public_url(std::string_view text, const WebNet& net);

// The tools. A network failure, a time-out or an unreadable body throws `Error`.
ToolOutcome web_search(std::string_view query, std::string_view service_url, const WebNet& net);
ToolOutcome web_fetch(std::string_view url, const WebNet& net);
ToolOutcome web_search(const Tolvet& t, std::string_view query);
ToolOutcome web_fetch(const Tolvet& t, std::string_view url);
// A held web action, once approved: a fetch when `tool` is "web_fetch", else a search.
ToolOutcome run_approved_web(const Tolvet& t, std::string_view tool, std::string_view value);

}  // namespace tolvet::tools
