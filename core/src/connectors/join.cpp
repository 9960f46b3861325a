/*
 * Appends a caller's path to a connector's base address and makes sure the result stays under that
 * base. `join` first refuses suspicious spellings in the raw text, then parses the joined address
 * and checks host and path again, because the parser may rewrite what the text showed. The path it
 * returns is the parsed one, relative to the base.
 */
#include "connectors/join.hpp"

#include "base/error.hpp"
#include "base/text.hpp"
#include "connectors/presets.hpp"
#include "connectors/url.hpp"

#include <array>

namespace tolvet::connectors {

namespace {

constexpr std::string_view kEncoded = "give a plain path, without encoded dots, slashes or control characters";
constexpr std::string_view kShape = "give a path that starts with / on the connector, such as /repos/owner/name";
constexpr std::string_view kLeaves = "that path leaves the connector's address";
constexpr std::string_view kFragment = "give a path without \"#\": what follows it is never sent";

// Code points below 32 and from 127 to 159.
bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 32 || c == 127) return true;
    // U+0080 to U+009F are 0xC2 0x80 to 0xC2 0x9F in UTF-8.
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

Joined join(std::string_view base, std::string_view raw_path) {
  const std::string_view path = text::trim(raw_path);
  // Only the part before "?" is searched for encoded forms, in lower case so that "%2F" and "%2f"
  // both match: "/a%2Fb" is refused, "/a?x=%2F" is not.
  std::string before(path.substr(0, path.find('?')));
  for (char& c : before)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr std::array<std::string_view, 6> kForms = {"%2e", "%2f", "%5c", "%00", "%0d", "%0a"};
  for (auto form : kForms)
    if (before.find(form) != std::string::npos) throw Error(std::string(kEncoded));
  // Unlike the encoded forms, raw control characters are refused in the query too.
  if (has_control(path)) throw Error(std::string(kEncoded));
  if (path.empty() || path.front() != '/' || path.starts_with("//") || path.find("..") != std::string_view::npos ||
      path.find("://") != std::string_view::npos || path.find('\\') != std::string_view::npos)
    throw Error(std::string(kShape));
  if (path.find('#') != std::string_view::npos) throw Error(std::string(kFragment));
  std::string joined = valid_base(base);
  while (!joined.empty() && joined.back() == '/') joined.pop_back();
  joined += path;
  auto url = parse_url(joined);
  if (!url) throw Error("that path isn't a valid address");
  auto base_url = parse_url(text::trim(base));
  if (!base_url || base_url->host != url->host) throw Error(std::string(kLeaves));
  if (url->fragment) throw Error(std::string(kFragment));
  // The path below the base's own, as the parser will send it (dot segments folded).
  std::string_view below_base = base_url->path;
  while (!below_base.empty() && below_base.back() == '/') below_base.remove_suffix(1);
  std::string_view sent = url->path;
  // A bare prefix test isn't enough: with a base path of "/v1", "/v10/x" starts with it, but the
  // next character is "0" and not "/", so it is refused.
  if (!sent.starts_with(below_base) || (sent.size() > below_base.size() && sent[below_base.size()] != '/'))
    throw Error(std::string(kLeaves));
  sent.remove_prefix(below_base.size());
  // For a base ending in "/v1" and the path "/users?x=1", `path` is "/users?x=1" while the full
  // text keeps "/v1". An empty query loses its "?".
  Joined out{url->text, sent.empty() ? std::string("/") : std::string(sent)};
  if (url->query && !url->query->empty()) out.path += "?" + *url->query;
  return out;
}

}  // namespace tolvet::connectors
