/*
 * Turns one file tool call into a file operation or a question to the human. The path argument is
 * followed to where it really leads, and the first case that fits (workspace, sandbox off, allowed
 * folder, else asking) settles what happens. In the first three cases a `FileSpot` carries the
 * limits that the lower read, write and list functions keep to when they open something. An edit
 * reads the whole text, replaces in memory and writes everything back. Trouble with reading a file
 * comes back as an outcome the model sees, while failures to write or list are thrown.
 */
#include "tools/files.hpp"

#include "base/beneath.hpp"
#include "desktop/data_home.hpp"
#include "engine/engine.hpp"
#include "pricing/model.hpp"
#include "sandbox/allow.hpp"
#include "sandbox/home_rules.hpp"
#include "sandbox/machinery.hpp"
#include "sandbox/precheck.hpp"
#include "sandbox/secrets.hpp"
#include "tools/ask.hpp"
#include "tools/file_io.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace tolvet::tools {

namespace fs = std::filesystem;

namespace {

// The folder of a standing rule that covers the path, which file work there then stays inside, and
// the rules that decide its entries, as for a command's run served the folder.
struct Allowed {
  fs::path folder;
  std::shared_ptr<const sandbox::HomeRules> rules;
};
// The first rule in list order that passes every test wins, so a later, narrower rule for the same
// path is not consulted. `path` must already be resolved, because `within` is asked about it as it
// stands.
std::optional<Allowed> allowed_folder(const std::vector<allow::Rule>& rules, const fs::path& path) {
  for (const auto& r : rules) {
    if (r.kind != allow::Rule::Kind::folder) continue;
    fs::path folder = sandbox::fold(r.value);
    if (!sandbox::within(path, folder) || !allow::folder_ok(folder)) continue;
    for (const fs::path& h : platform::home_folders()) {
      std::error_code ec;
      // The home folder is resolved through its links before the comparison. A home that gives an
      // error is passed over, and a rule's folder that lies in none of the homes yields nothing
      // here.
      const fs::path home = fs::weakly_canonical(h, ec);
      if (!ec && sandbox::within(folder, home))
        return Allowed{folder, std::make_shared<sandbox::HomeRules>(folder.lexically_relative(home), folder)};
    }
  }
  return std::nullopt;
}

// What the rules let a file tool do with the path in an allowed folder: none where it may, else the
// card's reason (a read told that the entry is not shown, a change that only an approval makes it).
std::optional<std::string> refused_by_rules(const Allowed& a, std::string_view tool, const fs::path& path) {
  std::vector<std::string> names;
  for (const fs::path& part : path.lexically_relative(a.folder))
    if (part != ".") names.push_back(part.native());
  // The allowed folder itself has no entry name to judge, so it is never refused at this point.
  if (names.empty()) return std::nullopt;
  const std::vector<std::string_view> parts(names.begin(), names.end());
  // When the parent does not exist yet, as for a new file in a new folder, this holds -1 and the
  // rules judge by the names alone.
  UniqueFd dir(::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  const platform::Reach reach = a.rules->reach(dir.get(), parts);
  const bool change = tool == "write_file" || tool == "edit_file";
  // A name that would make its folder a repository's own is refused by the write itself, which says so.
  if (change && !sandbox::lies_in_machinery(path.lexically_relative(a.folder)) &&
      sandbox::arms_a_repository(dir.get(), names.back()))
    return std::nullopt;
  // An entry with reach `read` may be read or listed but not changed; one with reach `absent` is
  // refused for both.
  if (reach == platform::Reach::write || (!change && reach == platform::Reach::read)) return std::nullopt;
  using Tried = platform::ServedRefusal::Tried;
  return sandbox::refusal_line({path, reach, change ? Tried::change : Tried::look});
}

// Whether a folder rule covers the path at all, its machinery included.
bool covered_by_rule(const std::vector<allow::Rule>& rules, const fs::path& path) {
  // Wider than `allowed_folder`: neither `folder_ok` nor the home folders are asked, so a path can
  // be covered here and still have no `Allowed`.
  return std::any_of(rules.begin(), rules.end(), [&](const allow::Rule& r) {
    return r.kind == allow::Rule::Kind::folder && sandbox::within(path, sandbox::fold(r.value));
  });
}

Json member_or_null(const Json& input, std::string_view name) {
  if (!input.is_object()) return nullptr;
  auto it = input.find(name);
  return it == input.end() ? Json(nullptr) : *it;
}

bool arg_true(const Json& input, std::string_view name) {
  if (!input.is_object()) return false;
  auto it = input.find(name);
  return it != input.end() && it->is_boolean() && it->get<bool>();
}

// Lines of a text: each ends at "\n", and a "\r" before it is dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\r\nb" gives "a" and "b", "a\n" gives
  // one line with no empty one after it, and an empty text gives none.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

ToolOutcome read_file(const FileSpot& spot, const Json& input) {
  std::string text;
  try {
    text = read_text(spot);
  } catch (const Error& e) {
    return err(e.message());
  }
  return ok(read_window(text, arg_opt_int(input, "start_line"), arg_opt_int(input, "lines")));
}

ToolOutcome write_file(Tolvet& t, const AgentRow& agent, const FileSpot& spot, const std::string& given,
                       const Json& input) {
  std::string content = arg_text(input, "content");
  try {
    // Must come first, since `write_text` opens the parent folder and fails when it is missing.
    make_parents(spot);
    write_text(spot, content);
  } catch (const Error& e) {
    throw Error::wrap("couldn't write " + given, e);
  }
  t.milestone(agent.id, "file written");
  return ok(fmt::format("Wrote {} bytes to {}", content.size(), given));
}

ToolOutcome edit_file(Tolvet& t, const AgentRow& agent, const FileSpot& spot, const std::string& given,
                      const Json& input) {
  std::string text;
  try {
    text = read_text(spot);
  } catch (const Error& e) {
    return err(e.message());
  }
  // A string in the result is the refusal, for instance when `old` is missing and so read as "";
  // nothing has been written by then.
  auto edited = edit_text(text, arg_text(input, "old"), arg_text(input, "new"), arg_true(input, "all"));
  if (auto* refusal = std::get_if<std::string>(&edited)) return err(*refusal);
  auto& done = std::get<Edited>(edited);
  try {
    write_text(spot, done.text);
  } catch (const Error& e) {
    throw Error::wrap("couldn't write " + given, e);
  }
  t.milestone(agent.id, "file written");
  return ok(fmt::format("Edited {}: replaced {} place{}", given, done.places, done.places == 1 ? "" : "s"));
}

ToolOutcome list_files(const FileSpot& spot, const std::string& given) {
  try {
    return ok(list_dir(spot));
  } catch (const Error& e) {
    throw Error::wrap("couldn't list " + given, e);
  }
}

}  // namespace

std::optional<std::int64_t> arg_opt_int(const Json& input, std::string_view member) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find(member);
  if (it == input.end()) return std::nullopt;
  // Unsigned numbers are tested first because `is_number_integer` holds for them too, and reading
  // 9223372036854775808 as a signed value would not keep it. A number such as 1.5 gives nothing.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

std::string read_window(std::string_view text, std::optional<std::int64_t> first, std::optional<std::int64_t> count) {
  // The limit counts bytes, and a text returned here keeps its line endings and gets no line
  // numbers.
  if (!first && !count && text.size() <= 8000) return std::string(text);
  auto lines = split_lines(text);
  const std::int64_t n = static_cast<std::int64_t>(lines.size());
  // A start past the end falls back to the last line: 50 in a text of 10 lines becomes 10. With no
  // lines the start is 1 and `last` is 0, so the loop does not run.
  std::int64_t s = first ? std::clamp<std::int64_t>(*first, 1, std::max<std::int64_t>(n, 1)) : 1;
  std::int64_t c = count ? std::clamp<std::int64_t>(*count, 1, 2000) : 400;
  // Both terms are clamped already, so the sum cannot overflow. Start 5 and count 3 give an end of
  // 7, and in a text of 10 lines the footer says 5–7 of 10.
  std::int64_t e = s - 1 + c;
  std::int64_t last = std::min(n, e);
  std::string shown;
  for (std::int64_t i = s; i <= last; ++i) {
    shown += fmt::format("{:>5}  ", i);
    shown += lines[static_cast<std::size_t>(i - 1)];
    shown += "\n";
  }
  // The footer is added after the clipping, so that a long window cannot cut it off.
  std::string out = model::clip(shown, 120000);
  if (s > 1 || e < n) out += fmt::format("(lines {}\u2013{} of {}; read more with start_line)", s, last, n);
  return out;
}

std::variant<Edited, std::string> edit_text(std::string_view text, std::string_view old, std::string_view replacement,
                                            bool all) {
  if (old.empty()) return std::string("give the exact text to replace (old)");
  std::vector<std::size_t> at;
  // The search resumes after each match, so matches never overlap: "aa" is found at 0 and 2 in
  // "aaaa", but only at 0 in "aaa".
  for (std::size_t pos = text.find(old); pos != std::string_view::npos; pos = text.find(old, pos + old.size()))
    at.push_back(pos);
  if (at.empty()) return std::string("couldn't find that text; read the file again and copy it exactly, spaces and all");
  if (at.size() > 1 && !all)
    return fmt::format("that text is in {} places; include more of the lines around it, or set all=true", at.size());
  Edited out;
  out.places = at.size();
  std::size_t from = 0;
  // Positions refer to the unchanged source text, and the replacement is never searched, so a
  // replacement that contains `old` does not grow further.
  for (std::size_t pos : at) {
    out.text.append(text.substr(from, pos - from));
    out.text.append(replacement);
    from = pos + old.size();
  }
  out.text.append(text.substr(from));
  return out;
}

ToolOutcome files(const Tolvet& engine, const AgentRow& agent, std::string_view name, const Json& input,
                  const FileOptions& options) {
  // A copy, since `engine` is const and the write tools take a `Tolvet` they may change.
  Tolvet t = engine;
  fs::path ws = t.workspace(agent);
  // A missing or non-text path becomes ".", the workspace itself: `list_files` then lists it,
  // while `read_file` answers with the error for a folder.
  const bool has_path = input.is_object() && input.contains("path") && input["path"].is_string();
  const std::string given = has_path ? input["path"].get<std::string>() : ".";

  // Where the path really leads decides: a link inside the workspace to the home folder does not
  // make the home folder part of the workspace.
  fs::path real = real_path(allow::absolute(ws, given));
  FileSpot spot;
  auto inside = sandbox::resolve_in(ws, allow::absolute(ws, given).native());
  // Both tests must pass. A link in the workspace that leads to a home folder has a real path
  // outside `ws` and falls through to the cases below.
  if (inside.path && sandbox::within(real, ws)) {
    spot = FileSpot{real, ws};
  } else if (t.settings().sandbox_mode == "off") {
    // With no folder to stay beneath, the path is opened as it stands, and only a link as its last
    // part is refused.
    spot = FileSpot{real, std::nullopt};
  } else if (auto allowed = allowed_folder(allow::rules_for_agent(t, agent.id), real);
             allowed && !refused_by_rules(*allowed, name, real)) {
    // `plain` makes the lower functions follow no link beneath the folder and ask the same rules
    // again when they open or list.
    spot = FileSpot{real, allowed->folder, true, allowed->rules};
  } else {
    std::string ask = std::string(name) + " " + real.native();
    // Members the call did not give are stored as null. The path is the resolved one, so the human
    // judges the real target and not the spelling the model used.
    Json detail = {{"tool", std::string(name)},
                   {"path", real.native()},
                   {"content", member_or_null(input, "content")},
                   {"old", member_or_null(input, "old")},
                   {"new", member_or_null(input, "new")},
                   {"all", member_or_null(input, "all")},
                   {"start_line", member_or_null(input, "start_line")},
                   {"lines", member_or_null(input, "lines")},
                   {"reason", real.native() + " is outside the workspace"}};
    auto suggestion = allow::suggest_for_path(name, real);
    detail["always"] = suggestion ? *suggestion : Json(nullptr);
    // Within a folder a rule already allows, what asks is the home's machinery, which no rule opens:
    // the card says so, and offers that rule no second time.
    if (covered_by_rule(allow::rules_for_agent(t, agent.id), real)) {
      // `allowed` from the condition above is still in scope here. It is empty when a rule covers
      // the path but `allowed_folder` turned it down, and the reason then treats the entry as
      // absent.
      const std::optional<std::string> refused = allowed ? refused_by_rules(*allowed, name, real) : std::nullopt;
      detail["reason"] = refused ? *refused : sandbox::refusal_line({real, platform::Reach::absent});
      detail["always"] = nullptr;
    }
    // The outcome of asking is the answer of the whole call; the tools below do not run after it.
    return ask_and_wait(t, agent, detail, ask, ask, options.wait);
  }

  if (name == "read_file") return read_file(spot, input);
  if (name == "write_file") return write_file(t, agent, spot, given, input);
  if (name == "edit_file") return edit_file(t, agent, spot, given, input);
  return list_files(spot, given);
}

}  // namespace tolvet::tools
