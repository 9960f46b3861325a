/*
 * Turns HTML into plain text and picks the results out of a search results page by plain string
 * scanning, without building a document tree. html_to_text cuts out whole elements that hold no
 * prose, strips the remaining tags, decodes entities and last tidies the lines; each step relies
 * on the one before, so their order matters. parse_search slices the page into one block per
 * result and runs the block's link, title and snippet through html_to_text, then unwraps the link
 * with libcurl's URL parser.
 */
#include "tools/web_text.hpp"

#include <curl/curl.h>

#include <array>
#include <memory>
#include <optional>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tolvet::tools {

namespace {

// Changes ASCII letters only, byte for byte, so the result is as long as the input and offsets
// found in it hold in the original. drop_elements depends on that.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Whether the text at `pos` begins with a Unicode white-space character.
bool space_at(std::string_view s, std::size_t pos) {
  UChar32 c = 0;
  std::int32_t i = static_cast<std::int32_t>(pos);
  // U8_NEXT reads the byte at the index without a bounds check, so `pos` must lie inside `s`.
  // Ill-formed UTF-8 gives a negative code point, which does not count as white space.
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), i, static_cast<std::int32_t>(s.size()), c);
  return c >= 0 && u_isUWhiteSpace(c);
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  // One forward pass: inserted text is not searched again. `from` must not be empty, or `start`
  // would never advance.
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, start)) {
    out.append(s, start, pos - start);
    out.append(to);
    start = pos + from.size();
  }
  out.append(s, start, std::string::npos);
  s = std::move(out);
}

// Removes every element of the name, each replaced by one blank.
void drop_elements(std::string& text, std::string_view name) {
  const std::string open = "<" + std::string(name);
  const std::string close = "</" + std::string(name) + ">";
  std::string low = ascii_lower(text);
  std::size_t from = 0;
  for (;;) {
    std::size_t at = low.find(open, from);
    if (at == std::string::npos) return;
    std::size_t after = at + open.size();
    // The name must end here, so that "<head" matches "<head>" and "<head lang" but not
    // "<header>". The size test comes first because space_at needs a byte to read.
    bool occurrence = after >= low.size() || low[after] == '>' || low[after] == '/' || space_at(low, after);
    if (!occurrence) {
      from = at + 1;
      continue;
    }
    std::size_t end;
    // Ends at the first closing tag; without one only the opening tag goes, and without a ">"
    // everything to the end of the text.
    if (std::size_t c = low.find(close, at); c != std::string::npos) {
      end = c + close.size();
    } else if (std::size_t gt = low.find('>', at); gt != std::string::npos) {
      end = gt + 1;
    } else {
      end = low.size();
    }
    // Both copies get the same edit to keep their offsets equal. The blank keeps the words on
    // either side apart.
    text.replace(at, end - at, " ");
    low.replace(at, end - at, " ");
    from = at;
  }
}

bool breaks_line(std::string_view inner) {
  static constexpr std::array<std::string_view, 11> kBreaks = {"p", "/p", "br", "br/", "li", "/h1",
                                                               "/h2", "/h3", "div", "/div", "tr"};
  std::string low = ascii_lower(inner);
  // Matches the bare name, or the name and a blank: "br /" and "p class=x" break the line, "pre"
  // does not.
  for (auto b : kBreaks) {
    if (low == b) return true;
    if (low.size() > b.size() && low.compare(0, b.size(), b) == 0 && low[b.size()] == ' ') return true;
  }
  return false;
}

// Splits at "\n" (a "\r" before it dropped), folds white space runs to one blank, trims, drops
// empty lines.
std::string tidy_lines(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string folded;
    bool pending_space = false;
    std::int32_t i = 0;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(line.data());
    const auto len = static_cast<std::int32_t>(line.size());
    while (i < len) {
      std::int32_t begin = i;
      UChar32 c = 0;
      U8_NEXT(bytes, i, len, c);
      if (c >= 0 && u_isUWhiteSpace(c)) {
        pending_space = true;
        continue;
      }
      // The blank is written only when another character follows, which trims the end of the line;
      // the test on `folded` trims its start.
      if (pending_space && !folded.empty()) folded.push_back(' ');
      pending_space = false;
      folded.append(line.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(i - begin)));
    }
    if (!folded.empty()) {
      if (!out.empty()) out.push_back('\n');
      out += folded;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs two hex digits after the "%": "%2F" gives 2 * 16 + 15 = 47, a "/". Anything
    // else, such as "%zz" or a "%" at the end, is copied as it stands, and "+" is not turned into
    // a blank.
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = hex(s[i + 1]), l = hex(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The target of the search service's redirect link, when the link is one.
std::optional<std::string> unwrap(const std::string& link, std::string_view service_host) {
  // Every host ends with the empty string, so without a service name nothing may be unwrapped.
  if (service_host.empty()) return std::nullopt;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, link.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* host = nullptr;
  char* query = nullptr;
  std::optional<std::string> out;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_QUERY, &query, 0) == CURLUE_OK && ends_with(ascii_lower(host), ascii_lower(service_host))) {
    // `q` and `pair` point into libcurl's buffer; percent_decode copies the target out before
    // curl_free releases it. Both pointers start null, which curl_free accepts, so the single exit
    // below serves failures too.
    std::string_view q = query;
    std::size_t start = 0;
    while (start <= q.size()) {
      std::size_t amp = q.find('&', start);
      std::string_view pair = q.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
      if (pair.starts_with("uddg=")) {
        out = percent_decode(pair.substr(5));
        break;
      }
      if (amp == std::string_view::npos) break;
      start = amp + 1;
    }
  }
  curl_free(host);
  curl_free(query);
  return out;
}

// The text from `from` up to `end` (or to the end of `s`).
std::string_view up_to(std::string_view s, std::size_t from, std::string_view end) {
  if (from > s.size()) return {};
  std::size_t e = s.find(end, from);
  return s.substr(from, e == std::string_view::npos ? std::string_view::npos : e - from);
}

}  // namespace

std::string html_to_text(std::string_view html) {
  std::string text(html);
  for (std::string_view name : {"script", "style", "noscript", "svg", "head"}) drop_elements(text, name);

  std::string plain;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t lt = text.find('<', i);
    if (lt == std::string::npos) {
      plain.append(text, i, std::string::npos);
      break;
    }
    plain.append(text, i, lt - i);
    std::size_t gt = text.find('>', lt + 1);
    if (gt == std::string::npos) break;  // an unclosed tag drops the rest
    if (breaks_line(std::string_view(text).substr(lt + 1, gt - lt - 1))) plain.push_back('\n');
    i = gt + 1;
  }

  // Entities are decoded only after the tags are gone, so an escaped "&lt;b&gt;" survives as the
  // text "<b>".
  replace_all(plain, "&nbsp;", " ");
  replace_all(plain, "&amp;", "&");
  replace_all(plain, "&lt;", "<");
  replace_all(plain, "&gt;", ">");
  replace_all(plain, "&quot;", "\"");
  replace_all(plain, "&#39;", "'");
  replace_all(plain, "&rsquo;", "'");
  replace_all(plain, "&mdash;", "\u2014");
  return tidy_lines(plain);
}

std::vector<SearchResult> parse_search(std::string_view page, std::string_view service_host) {
  static constexpr std::string_view kMark = "class=\"result__a\"";
  static constexpr std::string_view kSnippet = "class=\"result__snippet\"";
  std::vector<SearchResult> out;
  std::size_t at = page.find(kMark);
  while (at != std::string_view::npos) {
    std::size_t start = at + kMark.size();
    std::size_t next = page.find(kMark, start);
    std::string_view block = page.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    // Advances before the checks below, so that each `continue` moves on to the next result.
    at = next;

    std::size_t href = block.find("href=\"");
    if (href == std::string_view::npos) continue;
    std::string_view raw_link = up_to(block, href + 6, "\"");
    std::size_t gt = block.find('>');
    std::string_view raw_title = gt == std::string_view::npos ? std::string_view() : up_to(block, gt + 1, "</a>");
    std::string_view raw_snippet;
    if (std::size_t s = block.find(kSnippet); s != std::string_view::npos) {
      if (std::size_t sgt = block.find('>', s + kSnippet.size()); sgt != std::string_view::npos) {
        raw_snippet = up_to(block, sgt + 1, "</a>");
        raw_snippet = up_to(raw_snippet, 0, "</td>");
      }
    }

    // An href is HTML text too: "&amp;" between query parameters has to become "&" before unwrap
    // splits at it.
    std::string link = html_to_text(raw_link);
    if (link.starts_with("//")) link = "https:" + link;
    if (auto target = unwrap(link, service_host)) link = *target;
    // Tested after unwrapping, so it is the target that must begin with "http"; an empty target is
    // dropped here as well.
    if (link.size() <= 3 || !link.starts_with("http")) continue;
    if (!service_host.empty() && link.find(std::string(service_host) + "/y.js") != std::string::npos) continue;
    out.push_back(SearchResult{html_to_text(raw_title), std::move(link), html_to_text(raw_snippet)});
  }
  return out;
}

}  // namespace tolvet::tools
