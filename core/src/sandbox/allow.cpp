#include "sandbox/allow.hpp"

#include "base/text.hpp"
#include "data_home.hpp"
#include "sandbox/precheck.hpp"
#include "sandbox/secrets.hpp"

#include <algorithm>
#include <array>

namespace tolvet::allow {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 19> kNever = {"su",   "rm",    "dd",    "sh",    "zsh",      "env",
                                                     "sudo", "doas",  "mkfs",  "bash",  "eval",     "exec",
                                                     "chmod", "chown", "xargs", "diskutil", "security", "launchctl",
                                                     "osascript"};

constexpr std::array<std::string_view, 8> kShellWords = {"if", "fi", "do", "for", "then", "else", "done", "while"};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

fs::path home_or_empty() {
  auto h = platform::user_home();
  return h ? sandbox::fold(*h) : fs::path();
}

// Whether a is inside b or b inside a.
bool overlaps(const fs::path& a, const fs::path& b) { return sandbox::within(a, b) || sandbox::within(b, a); }

}  // namespace

bool never_allowed(std::string_view program) {
  return std::find(kNever.begin(), kNever.end(), program) != kNever.end();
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

std::optional<std::vector<std::string>> programs(std::string_view command) {
  for (std::string_view bad : {"$(", "`", "<(", ">("})
    if (command.find(bad) != std::string_view::npos) return std::nullopt;
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= command.size(); ++i) {
    if (i < command.size() && command[i] != ';' && command[i] != '&' && command[i] != '|' && command[i] != '\n')
      continue;
    std::string_view segment = command.substr(start, i - start);
    start = i + 1;
    std::string_view word;
    std::size_t j = 0;
    while (j < segment.size()) {
      while (j < segment.size() && is_space(segment[j])) ++j;
      std::size_t k = j;
      while (k < segment.size() && !is_space(segment[k])) ++k;
      std::string_view w = segment.substr(j, k - j);
      j = k;
      if (w.empty()) break;
      if (w.find('=') != std::string_view::npos && !w.starts_with("-")) continue;
      word = w;
      break;
    }
    if (word.empty()) continue;
    while (!word.empty() && std::string_view("\"'(){}").find(word.front()) != std::string_view::npos)
      word.remove_prefix(1);
    while (!word.empty() && std::string_view("\"'(){}").find(word.back()) != std::string_view::npos)
      word.remove_suffix(1);
    if (word.empty() || std::find(kShellWords.begin(), kShellWords.end(), word) != kShellWords.end())
      return std::nullopt;
    std::string_view name = word.substr(word.rfind('/') == std::string_view::npos ? 0 : word.rfind('/') + 1);
    if (name.empty()) return std::nullopt;
    if (std::find(out.begin(), out.end(), name) == out.end()) out.emplace_back(name);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool folder_ok(const fs::path& folder) {
  if (!folder.is_absolute()) return false;
  fs::path f = sandbox::fold(folder);
  fs::path home = home_or_empty();
  if (home.empty() || !home.is_absolute()) return false;
  if (sandbox::within(f, home) && sandbox::within(home, f)) return false;
  if (!f.has_parent_path() || f == f.root_path() || !sandbox::within(f, home)) return false;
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
  if (never_waived(reason)) return false;
  auto progs = programs(command);
  if (!progs || rules.empty()) return false;
  for (const auto& p : *progs) {
    if (never_allowed(p)) return false;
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
  auto progs = programs(command);
  if (!progs) return std::nullopt;
  for (const auto& p : *progs)
    if (never_allowed(p)) return std::nullopt;
  std::string names;
  for (const auto& p : *progs) names += (names.empty() ? "" : ", ") + p;
  return Json{{"kind", "programs"}, {"value", *progs}, {"label", "Always allow " + names}};
}

}  // namespace tolvet::allow
