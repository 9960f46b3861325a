#include "sandbox/allow.hpp"

#include "base/text.hpp"
#include "data_home.hpp"
#include "sandbox/precheck.hpp"
#include "sandbox/secrets.hpp"
#include "sandbox/words.hpp"

#include "sandbox/run.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <cerrno>

namespace tolvet::allow {

namespace fs = std::filesystem;

namespace {

// Programs no rule ever allows: those that take the machine, run what they are given, or change
// what the rest of the command runs (the shell's variables, set by `read` and `getopts` too, its
// options, of which `set -a` and `set -k` hand variables to later programs, aliases, functions and
// lookup table). The shell runs its own commands among them (`jobs -x` runs what it is given) even
// where a system keeps a file of the same name in /usr/bin.
constexpr auto kNever = std::to_array<std::string_view>(
    {"su",        "rm",      "dd",      "sh",       "zsh",     "env",      "sudo",     "doas",     "mkfs",
     "bash",      "eval",    "exec",    "chmod",    "chown",   "xargs",    "diskutil", "security", "launchctl",
     "osascript", "export",  "alias",   "hash",     "source",  ".",        "declare",  "typeset",  "readonly",
     "local",     "unset",   "builtin", "command",  "trap",    "enable",   "nice",     "nohup",    "timeout",
     "stdbuf",    "setsid",  "ionice",  "taskset",  "chrt",    "unshare",  "nsenter",  "busybox",  "strace",
     "ltrace",    "gdb",     "watch",   "script",   "flock",   "pkexec",   "chroot",   "ksh",      "dash",
     "fish",      "csh",     "tcsh",    "mksh",     "read",    "getopts",  "set",      "jobs",     "fc",
     "let",       "shopt",   "mapfile", "readarray", "bind",   "complete", "compgen",  "history"});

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
};

struct Option {
  std::string_view name;  // one letter for a short option, else the long name without "--"
  Arg arg = Arg::none;
  Role role = Role::plain;
};

// What a program writes of its operands.
enum class Operands : char { read, all_written, last_written, text };

struct Program {
  std::string_view name;
  std::vector<Option> options;
  Operands operands = Operands::read;
  bool digits = false;      // "-5" stands for a count
  bool double_dash = true;  // "--" ends the options
  bool urls = false;        // the operands are web addresses, never a local file (`web_address`)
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
// (--files0-from), sort's --compress-program and temporary folder, tail's following, date's setting
// of the clock, and of curl everything but a plain download: no engine, configuration file, netrc,
// proxy, local socket, address mapping, certificate or key file, no other scheme than the web's
// (--proto-default, file:), no request body or upload (-d, --data*, --json, -F, --form*, -T, -X), no
// header or format read from a file ("@file"), no cookies read from a file, no name chosen by the
// server or the address (-O, -J, --output-dir).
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
    t.push_back({"head", flags("qvz", {{"c", Arg::required}, {"n", Arg::required}, {"bytes", Arg::required},
                                       {"lines", Arg::required}, {"quiet"}, {"silent"}, {"verbose"},
                                       {"zero-terminated"}, {"help"}, {"version"}}),
                 Operands::read, true});
    t.push_back({"tail", flags("qvz", {{"c", Arg::required}, {"n", Arg::required}, {"bytes", Arg::required},
                                       {"lines", Arg::required}, {"quiet"}, {"silent"}, {"verbose"},
                                       {"zero-terminated"}, {"help"}, {"version"}}),
                 Operands::read, true});
    t.push_back({"sort", flags("bdfgiMhnRrVcCsuz",
                               {{"k", Arg::required}, {"t", Arg::required}, {"o", Arg::required, Role::writes},
                                {"S", Arg::required}, {"ignore-leading-blanks"}, {"dictionary-order"}, {"ignore-case"},
                                {"general-numeric-sort"}, {"ignore-nonprinting"}, {"month-sort"},
                                {"human-numeric-sort"}, {"numeric-sort"}, {"random-sort"}, {"reverse"},
                                {"sort", Arg::required}, {"version-sort"}, {"check", Arg::optional}, {"debug"},
                                {"key", Arg::required}, {"merge"}, {"output", Arg::required, Role::writes},
                                {"stable"}, {"buffer-size", Arg::required}, {"field-separator", Arg::required},
                                {"unique"}, {"zero-terminated"}, {"parallel", Arg::required}, {"help"},
                                {"version"}})});
    t.push_back({"uniq", flags("cdDizu", {{"f", Arg::required}, {"s", Arg::required}, {"w", Arg::required},
                                          {"count"}, {"repeated"}, {"all-repeated", Arg::optional},
                                          {"skip-fields", Arg::required}, {"group", Arg::optional},
                                          {"ignore-case"}, {"skip-chars", Arg::required}, {"unique"},
                                          {"zero-terminated"}, {"check-chars", Arg::required}, {"help"},
                                          {"version"}}),
                 Operands::last_written});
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
                 Operands::text});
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

constexpr auto kShellWords =
    std::to_array<std::string_view>({"if", "fi", "do", "for", "then", "else", "elif", "done", "while", "until", "case",
                                     "esac", "in", "function", "select", "time", "!", "[[", "]]", "coproc"});

// The shell's own commands that run no file and change nothing of what runs after them: a rule for
// one of them stands without a program on the search path. (Their options that set a variable,
// `printf -v` and the like, keep a rule from applying: see `sets_a_variable`.)
constexpr auto kHarmlessBuiltins =
    std::to_array<std::string_view>({"cd", "echo", "printf", "pwd", "test", "[", "true", "false", ":", "shift",
                                     "times", "type", "umask", "wait", "exit", "break", "continue",
                                     "return", "kill", "ulimit"});

// The folders whose programs a rule may name.
constexpr auto kSystemFolders = std::to_array<std::string_view>(
    {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin", "/opt/homebrew/bin"});

// Variables an assignment may set without changing what runs or how: the language, the time zone
// and the terminal's looks. Any other assignment (PATH, LD_PRELOAD, BASH_ENV, ENV, IFS, HOME, ...)
// keeps every rule from applying.
bool harmless_variable(std::string_view name) {
  if (name.starts_with("LC_")) return true;
  for (std::string_view n : {"LANG", "LANGUAGE", "TZ", "TERM", "COLUMNS", "LINES", "NO_COLOR", "CLICOLOR", "FORCE_COLOR"})
    if (name == n) return true;
  return false;
}

fs::path home_or_empty() {
  auto h = platform::user_home();
  return h ? sandbox::fold(*h) : fs::path();
}

// Whether a is inside b or b inside a.
bool overlaps(const fs::path& a, const fs::path& b) { return sandbox::within(a, b) || sandbox::within(b, a); }

// Whether the character may stand in a variable's name.
bool name_char(char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The name an assignment word sets ("NAME=value"), or none.
std::optional<std::string_view> assigned(std::string_view w) {
  const std::size_t eq = w.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  const std::string_view name = w.substr(0, eq);
  if (name.front() >= '0' && name.front() <= '9') return std::nullopt;
  for (char c : name)
    if (!name_char(c)) return std::nullopt;
  return name;
}

// Whether an argument of a harmless builtin makes it set a variable or reach one by a name the
// command wrote: `printf -v NAME`, `wait -p NAME`, and `test -v` (whose subscript the shell
// evaluates).
bool sets_a_variable(std::string_view program, std::string_view arg) {
  if (program == "printf") return arg.starts_with("-v");
  if (program == "wait") return arg.starts_with('-') && arg != "--" && arg.find('p') != std::string_view::npos;
  if (program == "test" || program == "[") return arg == "-v" || arg == "-R";
  return false;
}

// How the shell's braced expansions (`${...}`) bear on reading the command.
enum class Braces { plain, assigning, unreadable };

// A `${...}` that assigns (`${NAME:=word}`, `${NAME=word}`: anything with "=" in it) changes what
// runs, as any other assignment; one that evaluates arithmetic (a subscript, an offset, which reach
// variables by names the command wrote), names a variable by another's value (`${!NAME}`),
// transforms it (`${NAME@P}` runs what the value holds) or is left open cannot be read.
Braces braced_expansions(std::string_view command) {
  Braces out = Braces::plain;
  for (std::size_t at = command.find("${"); at != std::string_view::npos; at = command.find("${", at + 2)) {
    std::size_t close = at + 2;
    for (int depth = 1; close < command.size(); ++close) {
      if (command[close] == '\\') {
        ++close;
      } else if (command[close] == '{') {
        ++depth;
      } else if (command[close] == '}' && --depth == 0) {
        break;
      }
    }
    if (close >= command.size()) return Braces::unreadable;
    const std::string_view body = command.substr(at + 2, close - at - 2);
    if (body.find('=') != std::string_view::npos) out = Braces::assigning;
    std::size_t k = 0;
    if (body.size() > 1 && body[0] == '#') ++k;  // a length
    if (k < body.size() && body[k] == '!' && k + 1 < body.size()) return Braces::unreadable;
    if (k < body.size() && name_char(body[k])) {
      while (k < body.size() && name_char(body[k])) ++k;
    } else if (k < body.size() && std::string_view("@*#?-$!").find(body[k]) != std::string_view::npos) {
      ++k;
    } else {
      return Braces::unreadable;
    }
    const std::string_view rest = body.substr(k);
    if (rest.empty()) continue;
    if (rest[0] == '[' || rest[0] == '@') return Braces::unreadable;
    if (rest[0] == ':' && (rest.size() < 2 || std::string_view("-=?+").find(rest[1]) == std::string_view::npos))
      return Braces::unreadable;
  }
  return out;
}

// One simple command as the rules read it: its program (quotes and escapes taken off) and the words
// after it.
struct Simple {
  std::string program;
  std::vector<sandbox::Token> args;
};

// A command as the rules read it: its simple commands, the targets of the redirections that write
// a file, and whether an assignment changes what runs.
struct Reading {
  std::vector<Simple> commands;
  std::vector<sandbox::Token> redirected;
  bool risky_assignment = false;
};

// Whether a redirection writes the file it names (">", ">>", ">|", "<>"), as against one that copies
// a descriptor (">&", "<&") or reads.
bool writes_a_file(std::string_view op) {
  while (!op.empty() && op.front() >= '0' && op.front() <= '9') op.remove_prefix(1);
  return op == ">" || op == ">>" || op == ">|" || op == "<>";
}

// None when the command cannot be read safely: a command the shell's reading finds unreadable
// (`sandbox::read_words`: control characters, substitutions, quotings it does not know), arithmetic,
// process substitutions, shell keywords, functions, a here-document (whose lines are text, not
// commands), a braced expansion `braced_expansions` cannot read, nothing to run.
std::optional<Reading> read_command(std::string_view command) {
  for (std::string_view bad : {"<(", ">(", "(("})
    if (command.find(bad) != std::string_view::npos) return std::nullopt;
  const Braces braces = braced_expansions(command);
  if (braces == Braces::unreadable) return std::nullopt;
  const sandbox::Words read = sandbox::read_words(command);
  if (read.unreadable) return std::nullopt;
  const std::vector<sandbox::Token>& tokens = read.tokens;

  Reading out;
  out.risky_assignment = braces == Braces::assigning;
  bool at_start = true;  // the next word stands where a simple command's program may
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const sandbox::Token& t = tokens[i];
    if (t.op && sandbox::redirection(t.text)) {
      // A here-document's lines are not read as commands here.
      if (t.text.find("<<") != std::string::npos && t.text.find("<<<") == std::string::npos) return std::nullopt;
      if (i + 1 < tokens.size() && !tokens[i + 1].op) {
        ++i;  // and its target
        if (writes_a_file(t.text)) out.redirected.push_back(tokens[i]);
      }
      continue;
    }
    if (t.op) {
      // "name ()" defines a function, whose body is not read here.
      if (t.text == "(" && !at_start) return std::nullopt;
      at_start = true;
      continue;
    }
    if (!at_start) {
      if (sets_a_variable(out.commands.back().program, t.text)) out.risky_assignment = true;
      out.commands.back().args.push_back(t);
      continue;
    }
    if (!t.quoted) {
      if (t.text == "{" || t.text == "}") continue;
      if (auto name = assigned(t.text)) {
        if (!harmless_variable(*name)) out.risky_assignment = true;
        continue;
      }
      if (std::find(kShellWords.begin(), kShellWords.end(), t.text) != kShellWords.end()) return std::nullopt;
    }
    if (t.text.empty()) return std::nullopt;
    out.commands.push_back({t.text, {}});
    at_start = false;
  }
  if (out.commands.empty()) return std::nullopt;
  return out;
}

// What a simple command of a listed program writes and goes into, by its options and operands.
struct Judged {
  std::vector<sandbox::Token> written;
  std::vector<sandbox::Token> descended;
  bool descends = false;
};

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
std::optional<Judged> judge(const Program& p, const std::vector<sandbox::Token>& args) {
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
      default: return true;
    }
  };
  bool options_end = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const sandbox::Token& a = args[i];
    const std::string& w = a.text;
    if (options_end || w.size() < 2 || w.front() != '-') {
      if (p.urls && !web_address(w)) return std::nullopt;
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
  out.descends = descends;
  if (descends)
    for (std::size_t k = 0; k < operands.size(); ++k)
      if (!last_is_target || k + 1 < operands.size()) out.descended.push_back(*operands[k]);
  return out;
}

// Whether the file or folder and every folder above it belong to the administrator, and no one
// else may change them.
bool owned_by_the_system(const fs::path& real) {
  for (fs::path p = real;; p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    if (!p.has_relative_path()) return true;
  }
}

// Whether a file or folder lies in the data home.
bool in_the_data_home(const fs::path& real) {
  std::error_code ec;
  const auto d = platform::data_home();
  return d && !d->empty() && sandbox::within(real, sandbox::fold(fs::absolute(*d, ec)));
}

// Whether a file or folder lies in one of the home folders (not counting the data home).
bool in_a_home_folder(const fs::path& real) {
  for (const fs::path& h : platform::home_folders())
    if (sandbox::within(real, sandbox::fold(h))) return true;
  return false;
}

// Whether a file or folder lies in a home folder or the data home.
bool in_a_home(const fs::path& real) { return in_a_home_folder(real) || in_the_data_home(real); }

// Whether a command a rule lets through could not put a program into the search path's folder
// before the shell looks there: it, or the nearest folder above it that exists, belongs to the
// system, outside the home folders; or it lies in a home folder (outside the data home), which such
// a run sees read-only or not at all (`sandbox::view`: no path it names opens a program folder or
// one above it, and a folder it could make in what it may write is left off its search path).
bool closed_folder(const fs::path& dir) {
  std::error_code ec;
  for (const fs::path& at : {sandbox::fold(dir), fs::weakly_canonical(dir, ec)})
    if (!ec && in_a_home_folder(at) && !in_the_data_home(at)) return true;
  ec.clear();
  for (fs::path p = fs::weakly_canonical(dir, ec); !ec; p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) return owned_by_the_system(p) && !in_a_home(p);
    if ((errno != ENOENT && errno != ENOTDIR) || !p.has_relative_path()) return false;
  }
  return false;
}

// Whether a rule may stand for the program a command word runs: one on the list (`programs`, or
// the shell's own harmless commands), found where the system keeps its programs (`system_program`)
// unless it is the shell's own; never a word with a slash.
bool rulable(std::string_view word) {
  if (word.find('/') != std::string_view::npos || never_allowed(word)) return false;
  if (std::find(kHarmlessBuiltins.begin(), kHarmlessBuiltins.end(), word) != kHarmlessBuiltins.end()) return true;
  return listed_program(word) && system_program(word).has_value();
}

// The programs of a command that rules could stand for, with what it writes and goes into, or none
// when a rule could not: a word with a slash, an assignment that changes what runs, a program not on
// the list, an option a listed one may not take.
std::optional<std::pair<std::vector<std::string>, Reach>> rulable_programs(std::string_view command) {
  auto reading = read_command(command);
  if (!reading || reading->risky_assignment) return std::nullopt;
  std::vector<std::string> names;
  Reach reach;
  reach.written = reading->redirected;
  for (const Simple& c : reading->commands) {
    if (!rulable(c.program)) return std::nullopt;
    if (c.program == "cd") reach.changes_folder = true;
    if (const Program* p = listed_program(c.program)) {
      auto judged = judge(*p, c.args);
      if (!judged) return std::nullopt;
      for (auto& w : judged->written) reach.written.push_back(std::move(w));
      for (auto& d : judged->descended) reach.descended.push_back(std::move(d));
      reach.descends = reach.descends || judged->descends;
    }
    if (std::find(names.begin(), names.end(), c.program) == names.end()) names.push_back(c.program);
  }
  return std::pair{std::move(names), std::move(reach)};
}

}  // namespace

bool never_allowed(std::string_view program) {
  return std::find(kNever.begin(), kNever.end(), program) != kNever.end();
}

std::optional<fs::path> system_program(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") return std::nullopt;
  const std::string search = sandbox::search_path();
  std::error_code ec;
  for (std::size_t start = 0; start <= search.size();) {
    std::size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    const fs::path dir(search.substr(start, end - start));
    start = end + 1;
    // An empty or relative entry is a folder the command chooses: its workspace, or wherever it went.
    if (dir.empty() || !dir.is_absolute()) return std::nullopt;
    const fs::path candidate = dir / fs::path(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(candidate.c_str(), X_OK) != 0) {
      // A folder the command could put a program of that name into before it runs it.
      if (!closed_folder(dir)) return std::nullopt;
      continue;
    }
    // The first one found is the one the shell runs.
    const fs::path folder = sandbox::fold(dir);
    if (std::find(kSystemFolders.begin(), kSystemFolders.end(), folder.native()) == kSystemFolders.end())
      return std::nullopt;
    const fs::path real = fs::canonical(candidate, ec);
    if (ec || !owned_by_the_system(real) || !owned_by_the_system(fs::canonical(folder, ec)) || ec || in_a_home(real))
      return std::nullopt;
    return real;
  }
  return std::nullopt;
}

fs::path absolute(const fs::path& workspace, std::string_view given) {
  std::string_view t = text::trim(given);
  fs::path start;
  if (t == "~") {
    start = home_or_empty();
  } else if (t.starts_with("~/")) {
    start = home_or_empty() / fs::path(t.substr(2));
  } else if (fs::path(t).is_absolute()) {
    start = fs::path(t);
  } else {
    start = workspace / fs::path(t);
  }
  return sandbox::fold(start);
}

bool folder_ok(const fs::path& folder) {
  if (!folder.is_absolute()) return false;
  fs::path f = sandbox::fold(folder);
  fs::path home = home_or_empty();
  if (home.empty() || !home.is_absolute()) return false;
  if (sandbox::within(f, home) && sandbox::within(home, f)) return false;
  if (!f.has_parent_path() || f == f.root_path() || !sandbox::within(f, home)) return false;
  for (const fs::path& part : f.lexically_relative(home))
    if (part.native().starts_with('.') || part.native().ends_with(".desktop")) return false;
  // No rule may reach into a secret folder or take one in.
  for (std::string_view s : sandbox::kSecretHomePaths)
    if (overlaps(f, home / fs::path(s))) return false;
  std::error_code ec;
  if (auto d = platform::data_home(); d && !d->empty() && overlaps(f, sandbox::fold(fs::absolute(*d, ec)))) return false;
  if (f.native().find("Keychains") != std::string::npos) return false;
  return true;
}

bool allows_path(const std::vector<Rule>& rules, const fs::path& path) {
  fs::path p = sandbox::fold(path);
  return std::any_of(rules.begin(), rules.end(), [&](const Rule& r) {
    return r.kind == Rule::Kind::folder && sandbox::within(p, sandbox::fold(r.value)) && folder_ok(r.value);
  });
}

namespace {

// Reasons a program rule never waives: administrator rights, and the bridge, whose caller from this
// computer would have the whole program in hand. A path outside the workspace is waived: what a
// rule lets through runs as an approved command, which finds the secret folders hidden.
bool never_waived(std::string_view reason) {
  return reason.find("administrator") != std::string_view::npos || reason.starts_with("connects to Wendle");
}

}  // namespace

bool allows_command(const std::vector<Rule>& rules, std::string_view command, std::string_view reason) {
  if (never_waived(reason) || rules.empty()) return false;
  auto progs = rulable_programs(command);
  if (!progs) return false;
  for (const auto& p : progs->first) {
    bool ruled = std::any_of(rules.begin(), rules.end(),
                             [&](const Rule& r) { return r.kind == Rule::Kind::program && r.value == p; });
    if (!ruled) return false;
  }
  return true;
}

std::optional<Json> suggest_for_path(std::string_view tool, const fs::path& path) {
  fs::path folder = tool == "list_files" ? path : path.parent_path();
  if (folder.empty() || (tool != "list_files" && path == path.root_path())) return std::nullopt;
  if (!folder_ok(folder)) return std::nullopt;
  fs::path f = sandbox::fold(folder);
  fs::path home = home_or_empty();
  std::string shown = f.native();
  if (!home.empty() && sandbox::within(f, home)) shown = "~/" + f.lexically_relative(home).native();
  return Json{{"kind", "folder"}, {"value", f.native()}, {"label", "Always allow " + shown}};
}

std::optional<Json> suggest_for_command(std::string_view command, std::string_view reason) {
  if (never_waived(reason)) return std::nullopt;
  auto progs = rulable_programs(command);
  if (!progs) return std::nullopt;
  std::string names;
  for (const auto& p : progs->first) names += (names.empty() ? "" : ", ") + p;
  return Json{{"kind", "programs"}, {"value", progs->first}, {"label", "Always allow " + names}};
}

std::optional<Reach> reach(std::string_view command) {
  auto progs = rulable_programs(command);
  if (!progs) return std::nullopt;
  return std::move(progs->second);
}

}  // namespace tolvet::allow
