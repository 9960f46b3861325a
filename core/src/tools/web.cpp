#include "tools/web.hpp"

#include "base/error.hpp"
#include "base/text.hpp"
#include "engine/engine.hpp"
#include "net/perform.hpp"
#include "net/socket_check.hpp"
#include "pricing/model.hpp"
#include "confine/public_addresses.hpp"
#include "base/utf8.hpp"
#include "tools/web_text.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unicode/ucnv.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>

namespace tolvet::tools {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kNotPublic = "web tools only reach the public internet, not this Mac or your network";

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool is_ip_literal(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

std::vector<std::string> system_resolve(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) throw Error(rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : std::string(::gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, &::freeaddrinfo);
  std::vector<std::string> out;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    auto text = http::address_text(ai->ai_family, ai->ai_addr);
    if (text && std::find(out.begin(), out.end(), *text) == out.end()) out.push_back(std::move(*text));
  }
  return out;
}

using Url = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::optional<std::string> url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* v = nullptr;
  if (curl_url_get(u, part, &v, flags) != CURLUE_OK) return std::nullopt;
  std::string out(v);
  curl_free(v);
  return out;
}

// An address split into its parts, for the checks; the refusal text when it cannot be.
std::variant<CheckedUrl, std::string> split_url(std::string_view text) {
  Url u(curl_url(), &curl_url_cleanup);
  if (!u) throw Error("couldn't read the address");
  std::string s(text);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), 0);
  if (rc == CURLUE_NO_HOST) return std::string("that URL has no host");
  if (rc != CURLUE_OK) return std::string("give a full http(s) URL");
  auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  if (!scheme || (*scheme != "http" && *scheme != "https")) return std::string("give a full http(s) URL");
  auto host = url_part(u.get(), CURLUPART_HOST);
  if (!host || host->empty()) return std::string("that URL has no host");
  CheckedUrl out;
  out.host = *host;
  while (out.host.starts_with('[')) out.host.erase(0, 1);
  while (out.host.ends_with(']')) out.host.pop_back();
  auto port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  out.port = port ? static_cast<std::uint16_t>(std::stoul(*port)) : 443;
  out.url = url_part(u.get(), CURLUPART_URL).value_or(s);
  return out;
}

// Resolves the host (an address literal stands for itself).
std::vector<std::string> addresses_of(const CheckedUrl& u, const WebNet& net) {
  if (is_ip_literal(u.host)) return {u.host};
  return net.resolve ? net.resolve(u.host, u.port) : system_resolve(u.host, u.port);
}

bool all_reachable(const std::vector<std::string>& addresses, const WebNet& net) {
  if (addresses.empty()) return false;
  return std::all_of(addresses.begin(), addresses.end(), [&](const std::string& a) {
    return net.reachable ? net.reachable(a) : public_ip(a);
  });
}

// ---- One exchange ----

struct Reply {
  long status = 0;
  std::string content_type;
  std::string body;
  bool cut = false;  // the body reached the limit and the rest was left unread
  std::string redirect;
};

struct Transfer {
  const WebNet* net = nullptr;
  Reply* reply = nullptr;
  std::size_t max_body = 0;
};

bool visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) t->reply->content_type.clear();
  if (auto colon = line.find(':'); colon != std::string_view::npos &&
                                   ascii_lower(line.substr(0, colon)) == "content-type") {
    std::string_view value = text::trim(line.substr(colon + 1));
    t->reply->content_type = visible_ascii(value) ? std::string(value) : std::string();
  }
  return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t len = size * n;
  std::size_t room = t->max_body - std::min(t->max_body, t->reply->body.size());
  if (len > room) {
    t->reply->body.append(data, room);
    t->reply->cut = true;
    return 0;  // stops the transfer: the rest is not read
  }
  t->reply->body.append(data, len);
  return len;
}

// Every connection is checked once more on the address actually connected to.
curl_socket_t on_open(void* user, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  return http::open_checked_socket(*addr, [net = t->net](const std::string& a) {
    return net->reachable ? net->reachable(a) : public_ip(a);
  });
}

Reply perform(const CheckedUrl& hop, const std::string& method, const std::string& body, const WebNet& net,
              Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) throw Error("couldn't fetch " + hop.url, {"the time limit ran out"});
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> c(curl_easy_init(), &curl_easy_cleanup);
  if (!c) throw Error("couldn't set up the web request");
  Reply reply;
  Transfer t{&net, &reply, net.max_body};
  char errbuf[CURL_ERROR_SIZE] = {};

  // The connection goes only to the addresses that were checked.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> pin(nullptr, &curl_slist_free_all);
  if (!is_ip_literal(hop.host)) {
    std::string entry = hop.host + ":" + std::to_string(hop.port) + ":";
    for (std::size_t i = 0; i < hop.addresses.size(); ++i) {
      const auto& a = hop.addresses[i];
      if (i) entry += ",";
      entry += a.find(':') != std::string::npos ? "[" + a + "]" : a;
    }
    pin.reset(curl_slist_append(nullptr, entry.c_str()));
  }

  CURL* h = c.get();
  curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(kWebUserAgent).c_str());
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (pin) curl_easy_setopt(h, CURLOPT_RESOLVE, pin.get());
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &on_open);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  if (method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  CURLcode rc = http::perform(h);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && reply.cut)) {
    std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    throw Error("couldn't fetch " + hop.url, {why});
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  char* location = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) reply.redirect = location;
  return reply;
}

// Whether the redirect policy follows a redirect to this host, judged on the text alone.
bool redirect_host_ok(const std::string& host, const WebNet& net) {
  std::string low = ascii_lower(host);
  if (low.empty() || low == "localhost" || ends_with(low, ".local") || ends_with(low, ".internal")) return false;
  if (is_ip_literal(host)) return net.reachable ? net.reachable(host) : public_ip(host);
  return true;
}

// The request and its redirects: at most five are followed, each only to a host that passes the
// redirect policy and resolves to reachable addresses only; a redirect not followed is the answer.
Reply exchange(CheckedUrl first, std::string method, std::string body, const WebNet& net) {
  const auto deadline = Clock::now() + net.timeout;
  CheckedUrl hop = std::move(first);
  int requests = 1;
  for (;;) {
    Reply r = perform(hop, method, body, net, deadline);
    if (r.status < 300 || r.status > 399 || r.redirect.empty()) return r;
    auto next = split_url(r.redirect);
    if (std::holds_alternative<std::string>(next)) return r;
    auto& target = std::get<CheckedUrl>(next);
    if (!redirect_host_ok(target.host, net) || requests >= 6) return r;
    std::vector<std::string> addresses;
    try {
      addresses = addresses_of(target, net);
    } catch (const Error& e) {
      throw Error::wrap("couldn't find " + target.host, e);
    }
    if (!all_reachable(addresses, net)) return r;
    target.addresses = std::move(addresses);
    if (r.status != 307 && r.status != 308) {
      method = "GET";
      body.clear();
    }
    hop = std::move(target);
    ++requests;
  }
}

// The body as UTF-8 text, decoded by the charset the content type names.
std::string decode_body(const Reply& r) {
  std::string low = ascii_lower(r.content_type);
  std::string charset;
  if (auto at = low.find("charset="); at != std::string::npos) {
    std::string_view rest = std::string_view(r.content_type).substr(at + 8);
    rest = rest.substr(0, rest.find(';'));
    rest = text::trim(rest);
    if (rest.size() >= 2 && rest.front() == '"' && rest.back() == '"') rest = rest.substr(1, rest.size() - 2);
    charset = std::string(rest);
  }
  std::string lc = ascii_lower(charset);
  if (charset.empty() || lc == "utf-8" || lc == "utf8") return utf8::lossy(r.body);
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t need = ucnv_convert("UTF-8", charset.c_str(), nullptr, 0, r.body.data(),
                                   static_cast<std::int32_t>(r.body.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return utf8::lossy(r.body);
  std::string out(static_cast<std::size_t>(need) + 1, '\0');
  status = U_ZERO_ERROR;
  std::int32_t got = ucnv_convert("UTF-8", charset.c_str(), out.data(), static_cast<std::int32_t>(out.size()),
                                  r.body.data(), static_cast<std::int32_t>(r.body.size()), &status);
  if (U_FAILURE(status)) return utf8::lossy(r.body);
  out.resize(static_cast<std::size_t>(got));
  return utf8::lossy(out);
}

std::string cut_note(const Reply& r, const WebNet& net) {
  if (!r.cut) return "";
  return fmt::format("\n\n(the page is larger than {} bytes; only its beginning was read)", net.max_body);
}

std::string form_escape(std::string_view s) {
  std::unique_ptr<char, decltype(&curl_free)> e(
      curl_easy_escape(nullptr, s.data(), static_cast<int>(s.size())), &curl_free);
  return e ? std::string(e.get()) : std::string();
}

}  // namespace

bool public_ip(std::string_view address) {
  std::string a(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, a.c_str(), &v4) == 1) return platform::public_ipv4(ntohl(v4.s_addr));
  in6_addr v6{};
  if (::inet_pton(AF_INET6, a.c_str(), &v6) != 1) return false;
  const std::uint8_t* b = v6.s6_addr;
  static constexpr std::array<std::uint8_t, 16> kZero{};
  static constexpr std::array<std::uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr std::array<std::uint8_t, 12> kNat64{0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(b, kMapped.data(), 12) == 0)
    return platform::public_ipv4(std::uint32_t{b[12]} << 24 | std::uint32_t{b[13]} << 16 | std::uint32_t{b[14]} << 8 | b[15]);
  if (std::memcmp(b, kZero.data(), 15) == 0 && (b[15] == 0 || b[15] == 1)) return false;  // :: and ::1
  if ((b[0] & 0xfe) == 0xfc) return false;                                                  // fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;                                  // fe80::/10
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return false;                                  // fec0::/10
  if (b[0] == 0xff) return false;                                                           // ff00::/8
  if (std::memcmp(b, kNat64.data(), 12) == 0) return false;                                 // 64:ff9b::/96
  if (b[0] == 0x20 && b[1] == 0x02) return false;                                           // 2002::/16
  return true;
}

bool local_name(std::string_view host) {
  std::string low = ascii_lower(host);
  return low == "localhost" || ends_with(low, ".localhost") || ends_with(low, ".local") || ends_with(low, ".internal");
}

WebNet web_net(const Tolvet& t) {
  WebNet net;
  if (t.hooks().web_resolve) net.resolve = t.hooks().web_resolve;
  if (t.hooks().web_reachable) net.reachable = t.hooks().web_reachable;
  return net;
}

std::variant<CheckedUrl, std::string> public_url(std::string_view text, const WebNet& net) {
  auto parsed = split_url(text);
  if (std::holds_alternative<std::string>(parsed)) return parsed;
  auto& u = std::get<CheckedUrl>(parsed);
  if (local_name(u.host)) return std::string(kNotPublic);
  try {
    u.addresses = addresses_of(u, net);
  } catch (const Error& e) {
    return fmt::format("couldn't find {}: {}", u.host, e.text());
  }
  if (!all_reachable(u.addresses, net)) return std::string(kNotPublic);
  return parsed;
}

ToolOutcome web_fetch(std::string_view url, const WebNet& net) {
  auto checked = public_url(url, net);
  if (auto* refusal = std::get_if<std::string>(&checked)) return err(*refusal);
  const auto& first = std::get<CheckedUrl>(checked);
  Reply r = exchange(first, "GET", "", net);
  std::string body = decode_body(r);
  std::string_view lead = text::trim(body);
  bool html = r.content_type.find("html") != std::string::npos || lead.starts_with('<');
  std::string text = model::clip(html ? html_to_text(body) : body, 6000) + cut_note(r, net);
  ToolOutcome out = ok(fmt::format("{} {}\n\n{}", r.status, first.url, text));
  out.is_error = r.status < 200 || r.status > 299;
  return out;
}

ToolOutcome web_search(std::string_view query, std::string_view service_url, const WebNet& net) {
  std::string q(text::trim(query));
  if (q.empty()) return err("say what to search for");
  auto checked = public_url(service_url, net);
  if (auto* refusal = std::get_if<std::string>(&checked))
    throw Error("the search service can't be reached", {*refusal});
  const auto& service = std::get<CheckedUrl>(checked);
  Reply r = exchange(service, "POST", "q=" + form_escape(q), net);
  if (r.status < 200 || r.status > 299)
    return err(fmt::format("the search service answered {}; try again in a minute", r.status));
  auto results = parse_search(decode_body(r), service.host);
  if (results.empty()) return ok(fmt::format("No results for \"{}\".", q));
  std::string list;
  for (std::size_t i = 0; i < results.size() && i < 8; ++i) {
    if (i) list += "\n\n";
    list += fmt::format("{}. {}\n   {}\n   {}", i + 1, results[i].title, results[i].link, results[i].snippet);
  }
  return ok(fmt::format("Results for \"{}\":\n\n{}", q, list));
}

ToolOutcome web_search(const Tolvet& engine, std::string_view query) {
  Tolvet t = engine;
  return web_search(query, t.settings().web_search_url, web_net(t));
}

ToolOutcome web_fetch(const Tolvet& t, std::string_view url) { return web_fetch(url, web_net(t)); }

ToolOutcome run_approved_web(const Tolvet& t, std::string_view tool, std::string_view value) {
  if (tool == "web_fetch") return web_fetch(t, value);
  return web_search(t, value);
}

}  // namespace tolvet::tools
