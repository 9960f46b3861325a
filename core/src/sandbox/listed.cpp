#include "sandbox/listed.hpp"

#include <cctype>
#include <string>

namespace tolvet::allow {

namespace {

// How an option takes its value, and what the value or the option does.
enum class Arg : char { none, required, optional };
enum class Role : char {
  plain,
  writes,       // the value is a file the program writes
  target,       // the value is the folder the program copies into
  descends,     // the program goes into the folders it is given, to any depth
  no_file,      // the value must not name a local file to send ("@file")
  cookie,       // a cookie's "name=value", never a file to read them from
  directories,  // "recurse" makes the program go into the folders it is given
  web,          // a web address (`web_address`)
  count,        // a count of lines or bytes (`a_count`), never letters the program reads another way
};

struct Option {
  std::string_view name;  // one letter for a short option, else the long name without "--"
  Arg arg = Arg::none;
  Role role = Role::plain;
};

// What a program writes of its operands; `format` takes only a format ("+%Y"), never another operand
// (date's obsolete "MMDDhhmm" sets the clock).
enum class Operands : char { read, all_written, last_written, text, format };

struct Program {
  std::string_view name;
  std::vector<Option> options;
  Operands operands = Operands::read;
  bool digits = false;      // "-5" stands for a count
  bool double_dash = true;  // "--" ends the options
  bool urls = false;        // the operands are web addresses, never a local file (`web_address`)
  // A word starting with "+" may be read as an option of the obsolete forms (tail's "+5f", which
  // follows the file, sort's "+1" key, uniq's "+3", past which its last word need not be the file it
  // writes): none is taken.
  bool plus_options = false;
};

// Short options without a value, one letter each.
std::vector<Option> flags(std::string_view letters, std::vector<Option> more = {}) {
  for (std::size_t i = 0; i < letters.size(); ++i) more.push_back({letters.substr(i, 1)});
  return more;
}

// The programs a rule may stand for, each with the options (from its manual: GNU coreutils 9.1, grep
// 3.8, curl 7.88) it may take. Each is a plain file or text tool that starts no other program,
// loads no plug-in and reads no settings file but the administrator's; an option not listed keeps the
// rule off. Left out on purpose: cp's links (-l, -s: a hard link into the workspace would let a
// confined command change the person's file), wc's and sort's lists of files to read
// (--files0-from), sort's --compress-program and temporary folder, tail's following (also in its
// obsolete forms, "+1f", "-cf"), the obsolete "+" forms of sort and uniq, date's setting of the
// clock (-s, or an operand not a format), and of curl everything but a plain download: no engine,
// configuration file, netrc, proxy, local socket, address mapping, certificate or key file, no other
// scheme than the web's (--proto-default, file:), no request body or upload (-d, --data*, --json,
// -F, --form*, -T, -X), no header or format read from a file ("@file"), no cookies read from a file,
// no name chosen by the server or the address (-O, -J, --output-dir).
const std::vector<Program>& programs() {
  static const std::vector<Program> table = [] {
    std::vector<Program> t;
    t.push_back({"ls",
                 flags("aAbBcCdDfFgGhHiklLmnNopqQrRsStuUvxXZ1",
                       {{"I", Arg::required}, {"T", Arg::required}, {"w", Arg::required}, {"all"}, {"almost-all"},
                        {"author"}, {"escape"}, {"block-size", Arg::required}, {"ignore-backups"},
                        {"color", Arg::optional}, {"colour", Arg::optional}, {"directory"}, {"dired"},
                        {"classify", Arg::optional}, {"file-type"}, {"format", Arg::required}, {"full-time"},
                        {"group-directories-first"}, {"no-group"}, {"human-readable"}, {"si"},
                        {"dereference-command-line"}, {"dereference-command-line-symlink-to-dir"},
                        {"hide", Arg::required}, {"hyperlink", Arg::optional}, {"indicator-style", Arg::required},
                        {"inode"}, {"ignore", Arg::required}, {"kibibytes"}, {"dereference"}, {"literal"},
                        {"numeric-uid-gid"}, {"hide-control-chars"}, {"show-control-chars"}, {"quote-name"},
                        {"quoting-style", Arg::required}, {"reverse"}, {"recursive"}, {"size"},
                        {"sort", Arg::required}, {"time", Arg::required}, {"time-style", Arg::required},
                        {"tabsize", Arg::required}, {"width", Arg::required}, {"context"}, {"zero"}, {"help"},
                        {"version"}})});
    t.push_back({"cat", flags("AbeEnstTuv", {{"show-all"}, {"number-nonblank"}, {"show-ends"}, {"number"},
                                              {"squeeze-blank"}, {"show-tabs"}, {"show-nonprinting"}, {"help"},
                                              {"version"}})});
    t.push_back({"cp",
                 flags("bdfHiLnPpTuvxZ",
                       {{"a", Arg::none, Role::descends}, {"r", Arg::none, Role::descends},
                        {"R", Arg::none, Role::descends}, {"S", Arg::required}, {"t", Arg::required, Role::target},
                        {"archive", Arg::none, Role::descends}, {"attributes-only"}, {"backup", Arg::optional},
                        {"force"}, {"interactive"}, {"dereference"}, {"no-dereference"}, {"no-clobber"},
                        {"preserve", Arg::optional}, {"no-preserve", Arg::required}, {"parents"},
                        {"recursive", Arg::none, Role::descends}, {"reflink", Arg::optional},
                        {"remove-destination"}, {"sparse", Arg::required}, {"strip-trailing-slashes"},
                        {"suffix", Arg::required}, {"target-directory", Arg::required, Role::target},
                        {"no-target-directory"}, {"update"}, {"verbose"}, {"one-file-system"},
                        {"context", Arg::optional}, {"help"}, {"version"}}),
                 Operands::last_written});
    t.push_back({"mkdir", flags("pvZ", {{"m", Arg::required}, {"mode", Arg::required}, {"parents"}, {"verbose"},
                                        {"context", Arg::optional}, {"help"}, {"version"}}),
                 Operands::all_written});
    t.push_back({"touch", flags("acfhm", {{"d", Arg::required}, {"r", Arg::required}, {"t", Arg::required},
                                          {"date", Arg::required}, {"no-create"}, {"no-dereference"},
                                          {"reference", Arg::required}, {"time", Arg::required}, {"help"},
                                          {"version"}}),
                 Operands::all_written});
    t.push_back({"tee", flags("aip", {{"append"}, {"ignore-interrupts"}, {"output-error", Arg::optional}, {"help"},
                                      {"version"}}),
                 Operands::all_written});
    t.push_back({"grep",
                 flags("EFGPiywxzsvVcLloqbHhnTZUaI",
                       {{"e", Arg::required}, {"f", Arg::required}, {"m", Arg::required}, {"A", Arg::required},
                        {"B", Arg::required}, {"C", Arg::required}, {"D", Arg::required},
                        {"d", Arg::required, Role::directories}, {"r", Arg::none, Role::descends},
                        {"R", Arg::none, Role::descends}, {"extended-regexp"}, {"fixed-strings"}, {"basic-regexp"},
                        {"perl-regexp"}, {"regexp", Arg::required}, {"file", Arg::required}, {"ignore-case"},
                        {"no-ignore-case"}, {"word-regexp"}, {"line-regexp"}, {"null-data"}, {"no-messages"},
                        {"invert-match"}, {"version"}, {"help"}, {"max-count", Arg::required}, {"byte-offset"},
                        {"line-number"}, {"line-buffered"}, {"with-filename"}, {"no-filename"},
                        {"label", Arg::required}, {"only-matching"}, {"quiet"}, {"silent"},
                        {"binary-files", Arg::required}, {"text"}, {"directories", Arg::required, Role::directories},
                        {"devices", Arg::required}, {"recursive", Arg::none, Role::descends},
                        {"dereference-recursive", Arg::none, Role::descends}, {"include", Arg::required},
                        {"exclude", Arg::required}, {"exclude-from", Arg::required}, {"exclude-dir", Arg::required},
                        {"files-without-match"}, {"files-with-matches"}, {"count"}, {"initial-tab"}, {"null"},
                        {"before-context", Arg::required}, {"after-context", Arg::required},
                        {"context", Arg::required}, {"color", Arg::optional}, {"colour", Arg::optional},
                        {"binary"}}),
                 Operands::read, true});
    t.push_back({"wc", flags("cmlLw", {{"bytes"}, {"chars"}, {"lines"}, {"max-line-length"}, {"words"},
                                       {"total", Arg::required}, {"help"}, {"version"}})});
    t.push_back({"head", flags("qvz", {{"c", Arg::required, Role::count}, {"n", Arg::required, Role::count},
                                       {"bytes", Arg::required, Role::count}, {"lines", Arg::required, Role::count},
                                       {"quiet"}, {"silent"}, {"verbose"},
                                       {"zero-terminated"}, {"help"}, {"version"}}),
                 Operands::read, true});
    t.push_back({"tail", flags("qvz", {{"c", Arg::required, Role::count}, {"n", Arg::required, Role::count},
                                       {"bytes", Arg::required, Role::count}, {"lines", Arg::required, Role::count},
                                       {"quiet"}, {"silent"}, {"verbose"},
                                       {"zero-terminated"}, {"help"}, {"version"}}),
                 Operands::read, true, true, false, true});
    t.push_back({"sort", flags("bdfgiMhnRrVcCsuz",
                               {{"k", Arg::required}, {"t", Arg::required}, {"o", Arg::required, Role::writes},
                                {"S", Arg::required}, {"ignore-leading-blanks"}, {"dictionary-order"}, {"ignore-case"},
                                {"general-numeric-sort"}, {"ignore-nonprinting"}, {"month-sort"},
                                {"human-numeric-sort"}, {"numeric-sort"}, {"random-sort"}, {"reverse"},
                                {"sort", Arg::required}, {"version-sort"}, {"check", Arg::optional}, {"debug"},
                                {"key", Arg::required}, {"merge"}, {"output", Arg::required, Role::writes},
                                {"stable"}, {"buffer-size", Arg::required}, {"field-separator", Arg::required},
                                {"unique"}, {"zero-terminated"}, {"parallel", Arg::required}, {"help"},
                                {"version"}}),
                 Operands::read, false, true, false, true});
    t.push_back({"uniq", flags("cdDizu", {{"f", Arg::required}, {"s", Arg::required}, {"w", Arg::required},
                                          {"count"}, {"repeated"}, {"all-repeated", Arg::optional},
                                          {"skip-fields", Arg::required}, {"group", Arg::optional},
                                          {"ignore-case"}, {"skip-chars", Arg::required}, {"unique"},
                                          {"zero-terminated"}, {"check-chars", Arg::required}, {"help"},
                                          {"version"}}),
                 Operands::last_written, false, true, false, true});
    t.push_back({"cut", flags("nsz", {{"b", Arg::required}, {"c", Arg::required}, {"d", Arg::required},
                                      {"f", Arg::required}, {"bytes", Arg::required}, {"characters", Arg::required},
                                      {"delimiter", Arg::required}, {"fields", Arg::required}, {"complement"},
                                      {"only-delimited"}, {"output-delimiter", Arg::required},
                                      {"zero-terminated"}, {"help"}, {"version"}})});
    t.push_back({"tr", flags("cCdst", {{"complement"}, {"delete"}, {"squeeze-repeats"}, {"truncate-set1"},
                                       {"help"}, {"version"}}),
                 Operands::text});
    t.push_back({"basename", flags("az", {{"s", Arg::required}, {"multiple"}, {"suffix", Arg::required},
                                          {"zero"}, {"help"}, {"version"}}),
                 Operands::text});
    t.push_back({"dirname", flags("z", {{"zero"}, {"help"}, {"version"}}), Operands::text});
    t.push_back({"date", flags("Ru", {{"d", Arg::required}, {"f", Arg::required}, {"I", Arg::optional},
                                      {"r", Arg::required}, {"date", Arg::required}, {"file", Arg::required},
                                      {"iso-8601", Arg::optional}, {"rfc-email"}, {"rfc-3339", Arg::required},
                                      {"reference", Arg::required}, {"utc"}, {"universal"}, {"debug"}, {"help"},
                                      {"version"}}),
                 Operands::format});
    t.push_back({"curl",
                 flags("sSLfiIkvqgR4602N#jl",
                       {{"o", Arg::required, Role::writes}, {"D", Arg::required, Role::writes},
                        {"c", Arg::required, Role::writes}, {"b", Arg::required, Role::cookie},
                        {"H", Arg::required, Role::no_file}, {"w", Arg::required, Role::no_file},
                        {"A", Arg::required}, {"e", Arg::required}, {"m", Arg::required}, {"r", Arg::required},
                        {"C", Arg::required}, {"z", Arg::required}, {"u", Arg::required}, {"silent"},
                        {"show-error"}, {"location"}, {"fail"}, {"fail-with-body"}, {"fail-early"}, {"include"},
                        {"head"}, {"insecure"}, {"verbose"}, {"disable"}, {"globoff"}, {"remote-time"},
                        {"ipv4"}, {"ipv6"}, {"http1.0"}, {"http1.1"}, {"http2"}, {"no-buffer"},
                        {"junk-session-cookies"}, {"list-only"}, {"progress-bar"}, {"no-progress-meter"},
                        {"compressed"}, {"path-as-is"}, {"no-keepalive"}, {"create-dirs"}, {"tlsv1.2"},
                        {"tlsv1.3"}, {"output", Arg::required, Role::writes},
                        {"dump-header", Arg::required, Role::writes}, {"cookie-jar", Arg::required, Role::writes},
                        {"cookie", Arg::required, Role::cookie}, {"header", Arg::required, Role::no_file},
                        {"write-out", Arg::required, Role::no_file}, {"user-agent", Arg::required},
                        {"referer", Arg::required}, {"max-time", Arg::required}, {"connect-timeout", Arg::required},
                        {"retry", Arg::required}, {"retry-delay", Arg::required}, {"retry-max-time", Arg::required},
                        {"max-redirs", Arg::required}, {"max-filesize", Arg::required}, {"limit-rate", Arg::required},
                        {"range", Arg::required}, {"continue-at", Arg::required}, {"time-cond", Arg::required},
                        {"user", Arg::required}, {"url", Arg::required, Role::web}, {"keepalive-time", Arg::required},
                        {"help"}, {"version"}, {"manual"}}),
                 Operands::text, false, false, true});
    return t;
  }();
  return table;
}

const Program* listed_program(std::string_view name) {
  for (const Program& p : programs())
    if (p.name == name) return &p;
  return nullptr;
}

// Whether a word may be a web address curl downloads: one of the web's schemes, or none (curl then
// guesses the web's, or FTP's for a host named "ftp."); never a local file nor a word read as an
// option.
bool web_address(std::string_view w) {
  std::string low(w);
  for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (low.starts_with("http://") || low.starts_with("https://")) return true;
  return !low.empty() && low.front() != '-' && low.find("://") == std::string::npos && !low.starts_with("file:");
}

// Whether a value is a count as head and tail read one: a sign, digits, a multiplier ("5", "+5",
// "-2K", "1MiB"); never a letter they could read as something else (tail's obsolete "-cf" follows).
bool a_count(std::string_view v) {
  if (v.starts_with('+') || v.starts_with('-')) v.remove_prefix(1);
  std::size_t digits = 0;
  while (digits < v.size() && v[digits] >= '0' && v[digits] <= '9') ++digits;
  if (digits == 0) return false;
  const std::string_view suffix = v.substr(digits);
  return suffix.size() <= 3 && suffix.find_first_not_of("bkKmMGTPEZYRQiB") == std::string_view::npos;
}

// The token for the part of a word from where `value` starts (a value joined to its option).
sandbox::Token tail_of(const sandbox::Token& word, std::string_view value) {
  sandbox::Token w = word;
  const std::size_t cut = word.text.size() - value.size();
  w.text = std::string(value);
  w.marks.erase(w.marks.begin(), w.marks.begin() + static_cast<std::ptrdiff_t>(cut));
  return w;
}

// The words of a simple command read by its program's options, or none when one is not listed, takes
// a value it may not, or the command could read another way (a "--" where the program may not end
// its options, an operand curl would not take for a web address).
std::optional<Judged> judged(const Program& p, const std::vector<sandbox::Token>& args) {
  Judged out;
  std::vector<const sandbox::Token*> operands;
  bool descends = false;
  bool target = false;
  auto find = [&](std::string_view name) -> const Option* {
    for (const Option& o : p.options)
      if (o.name == name) return &o;
    return nullptr;
  };
  // Whether the option's value is one the rule stands for; notes what it writes or goes into.
  auto value_ok = [&](const Option& o, const sandbox::Token& value_word, std::string_view value) {
    switch (o.role) {
      case Role::target:
        target = true;
        [[fallthrough]];
      case Role::writes:
        out.written.push_back(tail_of(value_word, value));
        return true;
      case Role::no_file: return !value.starts_with('@');
      case Role::cookie: return value.find('=') != std::string_view::npos;
      case Role::directories:
        if (value == "recurse") descends = true;
        return true;
      case Role::web: return web_address(value);
      case Role::count: return a_count(value);
      default: return true;
    }
  };
  bool options_end = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const sandbox::Token& a = args[i];
    const std::string& w = a.text;
    if (!options_end && p.plus_options && w.starts_with('+')) return std::nullopt;
    if (options_end || w.size() < 2 || w.front() != '-') {
      if (p.urls && !web_address(w)) return std::nullopt;
      if (p.operands == Operands::format && !w.starts_with('+')) return std::nullopt;
      operands.push_back(&a);
      continue;
    }
    if (w == "--") {
      if (!p.double_dash) return std::nullopt;
      options_end = true;
      continue;
    }
    if (w.starts_with("--")) {
      const std::size_t eq = w.find('=');
      const std::string_view name = std::string_view(w).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const Option* o = name.size() > 1 ? find(name) : nullptr;
      if (!o) return std::nullopt;
      if (o->role == Role::descends) descends = true;
      if (o->arg == Arg::none && eq != std::string::npos) return std::nullopt;
      if (eq != std::string::npos) {
        if (!value_ok(*o, a, std::string_view(w).substr(eq + 1))) return std::nullopt;
      } else if (o->arg == Arg::required) {
        if (++i >= args.size() || !value_ok(*o, args[i], args[i].text)) return std::nullopt;
      }
      continue;
    }
    for (std::size_t k = 1; k < w.size(); ++k) {
      if (p.digits && w[k] >= '0' && w[k] <= '9') continue;
      const Option* o = find(std::string_view(w).substr(k, 1));
      if (!o) return std::nullopt;
      if (o->role == Role::descends) descends = true;
      if (o->arg == Arg::none) continue;
      if (k + 1 < w.size()) {
        if (!value_ok(*o, a, std::string_view(w).substr(k + 1))) return std::nullopt;
      } else if (o->arg == Arg::required) {
        if (++i >= args.size() || !value_ok(*o, args[i], args[i].text)) return std::nullopt;
      }
      break;
    }
  }
  const bool last_is_target = p.operands == Operands::last_written && !target && operands.size() >= 2;
  if (p.operands == Operands::all_written)
    for (const sandbox::Token* o : operands) out.written.push_back(*o);
  if (last_is_target) out.written.push_back(*operands.back());
  if (p.operands == Operands::last_written && (target || last_is_target))
    for (std::size_t k = 0; k < operands.size(); ++k)
      if (!last_is_target || k + 1 < operands.size()) out.copied.push_back(*operands[k]);
  out.descends = descends;
  if (descends)
    for (std::size_t k = 0; k < operands.size(); ++k)
      if (!last_is_target || k + 1 < operands.size()) out.descended.push_back(*operands[k]);
  return out;
}

}  // namespace

bool listed(std::string_view program) { return listed_program(program) != nullptr; }

std::optional<Judged> judge(std::string_view program, const std::vector<sandbox::Token>& args) {
  const Program* p = listed_program(program);
  if (!p) return std::nullopt;
  return judged(*p, args);
}

}  // namespace tolvet::allow
