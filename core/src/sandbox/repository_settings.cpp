#include "sandbox/repository_settings.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace tolvet::sandbox {

namespace {

// One setting as git reads it: its section (lower case), subsection (as written), key (lower case)
// and value, none for a key written alone.
struct Setting {
  std::string section;
  std::optional<std::string> sub;
  std::string key;
  std::optional<std::string> value;
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool alnum(char c) { return alpha(c) || (c >= '0' && c <= '9'); }
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Reads the settings of a file the way git does (config.c): none where the file is not one git
// would read, so that nothing it holds is shown by a reading that differs from git's.
std::optional<std::vector<Setting>> read_settings(std::string_view given) {
  std::string s;
  s.reserve(given.size());
  for (std::size_t i = 0; i < given.size(); ++i)
    if (!(given[i] == '\r' && i + 1 < given.size() && given[i + 1] == '\n')) s += given[i];
  std::vector<Setting> out;
  std::string section;
  std::optional<std::string> sub;
  bool in_section = false;
  const std::size_t n = s.size();
  std::size_t i = 0;
  const auto skip_line = [&] {
    while (i < n && s[i] != '\n') ++i;
  };
  while (i < n) {
    const char c = s[i];
    if (c == '\n' || blank(c)) {
      ++i;
      continue;
    }
    if (c == '#' || c == ';') {
      skip_line();
      continue;
    }
    if (c == '[') {
      ++i;
      std::string name;
      while (i < n && (alnum(s[i]) || s[i] == '-' || s[i] == '.')) name += lower(s[i++]);
      if (name.empty()) return std::nullopt;
      sub.reset();
      if (i < n && blank(s[i])) {
        while (i < n && blank(s[i])) ++i;
        if (i >= n || s[i] != '"' || name.find('.') != std::string::npos) return std::nullopt;
        ++i;
        std::string text;
        for (;;) {
          if (i >= n || s[i] == '\n') return std::nullopt;
          char d = s[i++];
          if (d == '"') break;
          if (d == '\\') {
            if (i >= n || s[i] == '\n') return std::nullopt;
            d = s[i++];
          }
          text += d;
        }
        sub = std::move(text);
      } else if (const std::size_t dot = name.find('.'); dot != std::string::npos) {
        sub = name.substr(dot + 1);
        name.resize(dot);
        if (name.empty()) return std::nullopt;
      }
      if (i >= n || s[i] != ']') return std::nullopt;
      ++i;
      section = std::move(name);
      in_section = true;
      continue;
    }
    if (!alpha(c) || !in_section) return std::nullopt;
    Setting set{section, sub, {}, std::nullopt};
    while (i < n && (alnum(s[i]) || s[i] == '-')) set.key += lower(s[i++]);
    while (i < n && blank(s[i])) ++i;
    if (i < n && s[i] == '=') {
      ++i;
      while (i < n && blank(s[i])) ++i;
      std::string value;
      bool quote = false, comment = false;
      std::size_t spaces = 0;
      while (i < n) {
        char d = s[i++];
        if (d == '\n') {
          if (quote) return std::nullopt;
          break;
        }
        if (comment) continue;
        if (blank(d) && !quote) {
          if (!value.empty()) ++spaces;
          continue;
        }
        if (!quote && (d == ';' || d == '#')) {
          comment = true;
          continue;
        }
        value.append(spaces, ' ');
        spaces = 0;
        if (d == '\\') {
          if (i >= n) return std::nullopt;
          d = s[i++];
          if (d == '\n') continue;
          switch (d) {
            case 'n': d = '\n'; break;
            case 't': d = '\t'; break;
            case 'b': d = '\b'; break;
            case '\\': case '"': break;
            default: return std::nullopt;
          }
          value += d;
          continue;
        }
        if (d == '"') {
          quote = !quote;
          continue;
        }
        value += d;
      }
      if (quote) return std::nullopt;
      set.value = std::move(value);
    } else if (i < n && (s[i] == '#' || s[i] == ';')) {
      skip_line();
    } else if (i < n && s[i] != '\n') {
      return std::nullopt;
    }
    out.push_back(std::move(set));
  }
  return out;
}

// An address without the name and password before its host, nor its query or fragment
// ("https://me:tok@host/x?private_token=t" gives "https://host/x", "me@host:x" gives "host:x"): all up
// to the last "@", whatever a password spells unencoded ("/", "?", "#", ":"); none for a transport
// that runs a program.
std::optional<std::string> address_shown(std::string url) {
  std::string low;
  for (char c : url) low += lower(c);
  if (low.starts_with("ext::") || low.starts_with("fd::")) return std::nullopt;
  if (const std::size_t scheme = url.find("://"); scheme != std::string::npos) {
    const std::size_t from = scheme + 3;
    if (const std::size_t at = url.rfind('@'); at != std::string::npos && at >= from) url.erase(from, at + 1 - from);
    if (const std::size_t query = url.find_first_of("?#", from); query != std::string::npos) url.resize(query);
    // A host whose port is no number is what is left of a login cut short (a password holding a
    // "#" that git read as a comment's start): not shown.
    const std::string_view host = std::string_view(url).substr(from, url.find('/', from) - from);
    const std::size_t bracket = host.rfind(']'), colon = host.rfind(':');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket) &&
        !std::all_of(host.begin() + static_cast<std::ptrdiff_t>(colon) + 1, host.end(),
                     [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    return url;
  }
  // A path or git's short form ("host:path"): nothing up to the last "@" is shown.
  if (const std::size_t at = url.rfind('@'); at != std::string::npos) url.erase(0, at + 1);
  return url;
}

// Whether a remote's or branch's name could be an address (a ":" no ref name holds): git takes no
// remote or branch of such a name from a ref, and its name would show a login.
bool address_like(const std::optional<std::string>& sub) { return sub && sub->find(':') != std::string::npos; }

// The setting as shown, or none where it is not one git needs to read the repository.
std::optional<Setting> shown(Setting set, bool writing) {
  // The repository's format, what the file system does, and how the working tree's files compare with
  // the index (without which the run's `git status` would differ from the person's); none runs a
  // program or names a file.
  constexpr std::string_view kCore[] = {
      "repositoryformatversion", "bare",       "filemode",  "symlinks",       "ignorecase",
      "precomposeunicode",       "logallrefupdates", "autocrlf", "eol",       "safecrlf",
      "checkstat",               "trustctime", "splitindex", "sparsecheckout", "sparsecheckoutcone"};
  // Every value that can hold an address is shown as `address_shown` makes it.
  const auto as_address = [](Setting s) -> std::optional<Setting> {
    if (!s.value) return s;
    std::optional<std::string> url = address_shown(*s.value);
    if (!url) return std::nullopt;
    s.value = std::move(url);
    return s;
  };
  // For a command that writes the repository: the hooks the person's git runs at it, and the name it
  // commits under.
  if (writing && !set.sub && ((set.section == "core" && set.key == "hookspath") ||
                              (set.section == "user" && (set.key == "name" || set.key == "email"))))
    return set;
  if (set.section == "core" && !set.sub)
    return std::find(std::begin(kCore), std::end(kCore), set.key) != std::end(kCore) ? std::optional(set) : std::nullopt;
  // The format's extensions; `partialclone` names a remote, which may be an address.
  if (set.section == "extensions" && !set.sub) return as_address(std::move(set));
  if (set.section == "index" && !set.sub && set.key == "version") return set;
  if ((set.section == "remote" || set.section == "branch") && address_like(set.sub)) return std::nullopt;
  // A remote's address to fetch from (never its `pushurl`, nor `url.*` rewriting, which reading
  // the repository needs not).
  if (set.section == "remote" && set.sub && set.key == "url" && set.value) return as_address(std::move(set));
  if (set.section == "remote" && set.sub && set.key == "fetch") return set;
  // `remote` is a remote's name or, as `git push -u <address>` keeps it, an address.
  if (set.section == "branch" && set.sub && set.key == "remote") return as_address(std::move(set));
  if (set.section == "branch" && set.sub && set.key == "merge") return set;
  return std::nullopt;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// As written in a settings file: bare where git reads it back the same, else quoted.
std::string written(std::string_view text) {
  const bool bare = !text.empty() && text.front() != ' ' && text.back() != ' ' &&
                    text.find_first_of("\"\\\n\t\b;#") == std::string_view::npos;
  return bare ? std::string(text) : quoted(text);
}

bool url_scheme(char c) { return alnum(c) || c == '+' || c == '-' || c == '.'; }

// One word of free text (no blank in it) with the address it holds shown as `address_shown` makes
// it: "'https://me:tok@host/x?t=1':" gives "'https://host/x':", "me@host:x" gives "host:x"; an
// address cut short where a login was is left out, the rest of the word kept.
std::string word_shown(std::string_view word) {
  if (const std::size_t scheme = word.find("://"); scheme != std::string_view::npos && scheme > 0) {
    std::size_t from = scheme;
    while (from > 0 && url_scheme(word[from - 1])) --from;
    if (from == scheme) return std::string(word);
    std::size_t to = word.size();
    while (to > scheme + 3 && std::string_view("'\"`>)],;:").find(word[to - 1]) != std::string_view::npos) --to;
    const std::optional<std::string> url = address_shown(std::string(word.substr(from, to - from)));
    return std::string(word.substr(0, from)) + url.value_or(std::string()) + std::string(word.substr(to));
  }
  // Git's short form ("me@host:path"): a name before the host, up to the ":" and before any "/".
  const std::size_t colon = word.find(':');
  if (colon == std::string_view::npos || colon + 1 == word.size()) return std::string(word);
  const std::size_t at = word.rfind('@', colon);
  if (at == std::string_view::npos || word.substr(0, colon).find('/') != std::string_view::npos) return std::string(word);
  std::size_t from = 0;
  while (from < at && std::string_view("'\"`<([").find(word[from]) != std::string_view::npos) ++from;
  return std::string(word.substr(0, from)) + std::string(word.substr(at + 1));
}

}  // namespace

std::string addresses_shown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (blank(text[i]) || text[i] == '\n') {
      out += text[i++];
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && !blank(text[end]) && text[end] != '\n') ++end;
    const std::string_view word = text.substr(i, end - i);
    if (word.find('@') != std::string_view::npos || word.find("://") != std::string_view::npos) out += word_shown(word);
    else out += word;
    i = end;
  }
  return out;
}

std::string shown_settings(std::string_view config, bool writing) {
  const std::optional<std::vector<Setting>> all = read_settings(config);
  if (!all) return {};
  std::string out;
  std::optional<std::pair<std::string, std::optional<std::string>>> header;
  for (const Setting& s : *all) {
    std::optional<Setting> set = shown(s, writing);
    if (!set || (set->sub && set->sub->find('\n') != std::string::npos)) continue;
    if (!header || header->first != set->section || header->second != set->sub) {
      header.emplace(set->section, set->sub);
      out += "[" + set->section + (set->sub ? " " + quoted(*set->sub) : "") + "]\n";
    }
    out += "\t" + set->key + (set->value ? " = " + written(*set->value) : "") + "\n";
  }
  return out;
}

}  // namespace tolvet::sandbox
