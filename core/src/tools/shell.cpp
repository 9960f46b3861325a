#include "tools/shell.hpp"

#include "base/error.hpp"
#include "desktop/data_home.hpp"
#include "engine/commands.hpp"
#include "engine/engine.hpp"
#include "pricing/model.hpp"
#include "sandbox/allow.hpp"
#include "sandbox/home_rules.hpp"
#include "sandbox/named_paths.hpp"
#include "sandbox/machinery.hpp"
#include "sandbox/managers.hpp"
#include "sandbox/precheck.hpp"
#include "sandbox/repository_card.hpp"
#include "sandbox/run.hpp"
#include "sandbox/view.hpp"
#include "sandbox/words.hpp"
#include "served/folder.hpp"
#include "tools/ask.hpp"
#include "tools/disk_watch.hpp"
#include "tools/taint.hpp"

#include <algorithm>
#include <cctype>
#include <tuple>

namespace tolvet::tools {

namespace fs = std::filesystem;

namespace {

// The first `n` characters (Unicode scalar values) of a text.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    i = std::min(s.size(), i + len);
    ++count;
  }
  return std::string(s.substr(0, i));
}

// A command the sandbox refused partway has done its first steps: its petition lists what changed
// in the folders it was served while it ran (`Output::changed`), which stays changed, and its card
// says that an approval runs it again from the start.
void add_changed(Json& detail, const sandbox::Output& out) {
  if (out.changed.empty()) return;
  detail["changed"] = Json::array();
  for (const fs::path& p : out.changed) detail["changed"].push_back(p.native());
}

// A path as a card names it: "~/bin" in the first home folder, else as it is.
std::string in_home(const fs::path& p) {
  const std::vector<fs::path> homes = platform::home_folders();
  if (!homes.empty()) {
    std::error_code ec;
    for (const fs::path& h : {sandbox::fold(homes.front()), fs::weakly_canonical(homes.front(), ec)})
      if (!h.empty() && sandbox::within(p, h) && p != h) return sandbox::shown_path("~/" + p.lexically_relative(h).native());
  }
  return sandbox::shown_path(p);
}

// The paths the command runs as programs: the first word of each of its simple commands (after
// its assignments and redirections), as it names them. Running one writes nothing there.
std::vector<fs::path> run_as_programs(const std::string& cmd, const fs::path& folder) {
  std::vector<fs::path> out;
  const sandbox::Words read = sandbox::read_words(cmd);
  bool at_start = true;
  for (std::size_t i = 0; i < read.tokens.size(); ++i) {
    const sandbox::Token& t = read.tokens[i];
    if (t.op) {
      if (sandbox::redirection(t.text)) {
        if (i + 1 < read.tokens.size() && !read.tokens[i + 1].op) ++i;
      } else {
        at_start = true;
      }
      continue;
    }
    if (!at_start) continue;
    const std::size_t eq = t.text.find('=');
    if (!t.quoted && eq != std::string::npos && eq > 0 &&
        std::all_of(t.text.begin(), t.text.begin() + static_cast<std::ptrdiff_t>(eq),
                    [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }))
      continue;
    at_start = false;
    if (t.text.find('/') == std::string::npos) continue;
    if (auto paths = sandbox::word_paths(t, folder))
      for (const fs::path& p : *paths) out.push_back(sandbox::fold(p));
  }
  return out;
}

// The card of a command that writes the repository of a folder the person allowed (`allowed`), or
// names an entry there that the agent's runs are not shown, says so and what the command does to
// the person's work; so does the card of one that puts a program in a folder of the person's search
// path. `detail` keeps what the approval gives for it: "repository", "programs".
void add_what_it_does(Json& detail, const std::string& cmd, const fs::path& folder, const std::vector<fs::path>& named,
                      bool allowed) {
  std::string reason = detail["reason"].get<std::string>();
  const auto say = [&](const std::string& line) {
    if (reason.find(line) == std::string::npos) reason += "; " + line;
  };
  // The paths it writes, as its words say; where they cannot say, none (for an entry of the folder)
  // or all it names (for the person's program folders).
  std::vector<fs::path> written;
  const std::optional<allow::Reach> writes = allow::reach(cmd);
  if (writes) {
    for (const sandbox::Token& w : writes->written)
      if (auto paths = sandbox::word_paths(w, folder))
        for (const fs::path& p : *paths) written.push_back(sandbox::fold(p));
  }
  std::error_code ec;
  const fs::path at = fs::weakly_canonical(folder, ec);
  if (allowed && !ec) {
    // An entry the agent's runs there are not given: one the command writes that is there already is
    // the person's own, and said to be; another, where the reason does not name it already.
    for (const fs::path& n : named) {
      if (!sandbox::not_shown_line(n, at)) continue;
      const std::string line =
          sandbox::refusal_line({sandbox::fold(n), platform::Reach::absent, platform::ServedRefusal::Tried::look});
      const std::string entry = line.substr(0, line.find(" is "));
      if (std::find(written.begin(), written.end(), sandbox::fold(n)) != written.end() &&
          fs::exists(fs::symlink_status(n, ec)))
        say(entry + " is there already, yours: approved, this command changes it");
      else if (reason.find(entry) == std::string::npos)
        say("approved, it is given " + entry + ", which the agent's runs there are not shown");
    }
    if (fs::exists(fs::symlink_status(at / ".git", ec)) && sandbox::writes_repository(cmd)) {
      detail["repository"] = true;
      say(sandbox::refusal_line({at / ".git", platform::Reach::read, platform::ServedRefusal::Tried::change}));
      for (const std::string& line : sandbox::repository_card(cmd, at, named)) say(line);
    }
  }
  // An install says what it runs of the project's and which of the person's caches it fills.
  if (const std::vector<fs::path> homes = platform::home_folders(); !homes.empty())
    for (const std::string& line : sandbox::install_card(cmd, ec ? folder : at, homes.front())) say(line);
  const std::vector<fs::path> searched = sandbox::person_search_folders(sandbox::search_path());
  Json programs = Json::array();
  // Where its words cannot say what it writes, every path it names but those it runs as programs.
  std::vector<fs::path> may_write = written;
  if (!writes) {
    const std::vector<fs::path> run = run_as_programs(cmd, folder);
    for (const fs::path& n : named)
      if (std::find(run.begin(), run.end(), sandbox::fold(n)) == run.end()) may_write.push_back(n);
  }
  for (const fs::path& w : may_write) {
    for (const fs::path& f : searched) {
      if (!sandbox::within(w, f)) continue;
      const std::string where = in_home(f);
      say(w == f ? "puts programs in " + where + ", which your shells run in place of those of the same names"
                 : "puts a program in " + where + ", which your shells run in place of `" +
                       sandbox::shown_path(*w.lexically_relative(f).begin()) + "`");
      if (std::find(programs.begin(), programs.end(), Json(f.native())) == programs.end()) programs.push_back(f.native());
      break;
    }
  }
  if (!programs.empty()) detail["programs"] = programs;
  detail["reason"] = reason;
}

}  // namespace

ToolOutcome shell(const Tolvet& engine, const AgentRow& agent, std::string_view command,
                  const std::optional<std::string>& cwd, const ShellOptions& options) {
  Tolvet t = engine;
  std::string cmd(command);
  fs::path ws = t.workspace(agent);

  // The folder it runs in: the workspace, a folder inside it, or an outside folder a rule allows.
  fs::path folder = ws;
  // Where its terminal line says it ran: nothing for the workspace itself.
  auto where = [&] { return folder == ws ? std::string() : folder.native(); };
  std::optional<std::vector<allow::Rule>> rules;
  auto project_rules = [&]() -> const std::vector<allow::Rule>& {
    if (!rules) rules = allow::rules_for_agent(t, agent.id);
    return *rules;
  };
  Json base = {{"tool", "shell"}, {"command", cmd}};
  std::optional<std::string> taint = turn_read(t, agent.id);

  // Where the command's paths lead: the human sees each that leads elsewhere than it reads, and an
  // approved command runs only while they lead where the petition showed.
  std::optional<sandbox::Resolution> resolution;
  auto resolved = [&]() -> sandbox::Resolution& {
    if (!resolution) resolution = sandbox::resolve(cmd, folder, ws);
    return *resolution;
  };
  auto links_out = [&]() -> const std::vector<std::string>& { return resolved().out; };
  auto ask = [&](std::string_view ask_text, Json detail) {
    // What the command installs for the user opens to it only where the human saw it named.
    if (const std::vector<std::string> installs = sandbox::user_installs(cmd, sandbox::search_path()); !installs.empty()) {
      std::string into;
      for (std::size_t i = 0; i < installs.size(); ++i)
        into += (i == 0 ? "" : i + 1 == installs.size() ? " and " : ", ") + installs[i];
      detail["reason"] = detail["reason"].get<std::string>() + "; installs for the user into " + into;
      detail["installs"] = installs;
    }
    std::vector<fs::path> named;
    for (const sandbox::NamedPath& n : resolved().paths) named.push_back(n.path);
    add_what_it_does(detail, cmd, folder, named, allow::allows_path(project_rules(), folder));
    const std::string why = detail["reason"].get<std::string>();
    sandbox::petition_paths(detail, resolved(), why, why);
    return ask_and_wait(t, agent, detail, ask_text, cmd, options.wait);
  };
  auto with_always = [&](Json detail, const std::optional<Json>& suggestion) {
    // A turn that read outside content is never offered a standing rule, nor is a command that a
    // rule run could not carry out as its approval does: one naming a path of the home folders that
    // such a run sees read-only or not at all (the approved run says why a write failed), or one
    // running a package manager, whose own folders open for approved runs alone, nor one whose paths
    // are known only when it runs.
    if (!taint) {
      std::vector<fs::path> named;
      for (const sandbox::NamedPath& n : resolved().paths) named.push_back(n.path);
      const bool open = sandbox::open_to_rules(folder, named, cmd, sandbox::search_path());
      detail["always"] = suggestion && open && !resolved().unresolved ? *suggestion : Json(nullptr);
    }
    return detail;
  };

  if (cwd && !cwd->empty()) {
    fs::path abs = allow::absolute(ws, *cwd);
    if (auto in = sandbox::resolve_in(ws, abs.native()); in.path) {
      folder = *in.path;
      // An approved command runs where the agent asked, as its paths were resolved.
      if (folder != ws) base["cwd"] = folder.native();
    } else {
      std::error_code ec;
      if (!fs::is_directory(abs, ec)) return err("there's no folder at " + abs.native());
      base["cwd"] = abs.native();
      folder = abs;
      if (!allow::allows_path(project_rules(), abs)) {
        // The folder is offered whatever the command: a folder rule stands for the folder, and what a
        // run there may do with the home's machinery is decided as it does it.
        Json detail = base;
        detail["reason"] = "runs in " + abs.native() + ", outside its workspace";
        // Where this account cannot serve the folder, the agent's runs there could not start: no rule
        // for it is offered.
        if (!taint) {
          const bool servable = t.hooks().can_serve ? t.hooks().can_serve() : platform::can_serve();
          auto suggestion = servable ? allow::suggest_for_path("list_files", abs) : std::nullopt;
          detail["always"] = suggestion ? *suggestion : Json(nullptr);
        }
        return ask("work in " + abs.native() + " and run `" + cmd + "`", detail);
      }
    }
  }

  std::string mode = t.settings().sandbox_mode;
  bool net = std::find(agent.tools.begin(), agent.tools.end(), "net") != agent.tools.end() && !taint;
  sandbox::RunOptions run_opts;
  run_opts.deadline = options.deadline;
  run_opts.stop = t.turn_token(agent.id);
  run_opts.hide = {t.paths().home};

  // The network after reading outside content always goes to the human, whatever the mode.
  if (auto r = sandbox::precheck(cmd, folder, false); r && r->starts_with("uses the network") && taint) {
    std::uint64_t id = t.term_start(agent, "agent", cmd, where());
    t.term_finish(id, "", std::nullopt, "waiting for the human");
    Json detail = base;
    detail["reason"] = *r + ", after reading from " + *taint;
    return ask(cmd, detail);
  }

  // One command of the agent at a time: one the human approved, running or about to, goes first and
  // stops this one.
  auto run_line = [&](std::string_view by, bool run_net, bool unconfined) -> std::pair<std::uint64_t, sandbox::Output> {
    const std::string doing = "$ " + first_chars(cmd, 40);
    t.set_state(agent.id, AgentState::working, doing);
    bool waited = false;
    AgentCommands::Slot slot = agent_commands(t).agent(agent.id, run_opts.stop, [&] {
      waited = true;
      t.set_state(agent.id, AgentState::working, "waits for a command the human approved");
    });
    if (waited) t.set_state(agent.id, AgentState::working, doing);
    sandbox::RunOptions options = run_opts;
    // What the rules judged by may have changed while another command ran: the run looks again.
    if (waited) options.judged.reset();
    // The run ends with its slot, or when it takes the data home's disk below the reserve.
    std::stop_source run_stop;
    std::stop_callback slot_end(slot.token(), [&run_stop] { run_stop.request_stop(); });
    options.stop = run_stop.get_token();
    std::uint64_t id = t.term_start(agent, by, cmd, where());
    const fs::path home = t.paths().home;
    DiskWatch::Options watch;
    watch.written = ws;
    DiskWatch disk([&t, home] { return t.hooks().disk_space(home); }, run_stop, watch);
    // No one file may take more than the room above the reserve: a single allocation outruns any watch.
    options.file_size = disk.room();
    try {
      return {id, sandbox::run(mode, cmd, folder, run_net, unconfined, options)};
    } catch (const std::exception& e) {
      if (auto why = disk.why(); why && !slot.token().stop_requested()) {
        t.term_finish(id, "", std::nullopt, *why);
        throw Error(*why);
      }
      if (slot.stopped_for_approved()) {
        const std::string why(AgentCommands::kStoppedForApproved);
        t.term_finish(id, "", std::nullopt, why);
        throw Error(why);
      }
      t.term_finish(id, error_text(e), std::nullopt, std::nullopt);
      throw;
    }
  };
  // A command the project's program rules let through runs as an approved one does: of the home
  // folders it sees only the paths it names and the programs of its search path. The network comes with it unless the turn
  // read outside content: a rule stands for the programs, not for what the turn read. A rule never
  // follows a link out of the workspace: such a command goes to the human, who sees the link.
  // The command goes to the human: its terminal line notes why, and the petition gives `reason`.
  auto hold = [&](const std::string& note, const std::string& reason, const std::optional<Json>& suggestion) {
    std::uint64_t id = t.term_start(agent, "agent", cmd, where());
    t.term_finish(id, "", std::nullopt, "asks the human: " + note);
    Json detail = base;
    detail["reason"] = reason;
    return ask(cmd, with_always(detail, suggestion));
  };
  // A run refused a change of a home folder's machinery goes to the human as a refused one does, the
  // card saying what it reached for, and no rule is offered for it.
  auto refused_home = [&](std::uint64_t id, const sandbox::Output& out) {
    t.term_finish(id, out.stdout_text + out.stderr_text, out.code,
                  std::optional<std::string>("the sandbox refused it a change of a home folder's hidden entries"));
    Json detail = base;
    detail["reason"] = out.refused_home.front();
    detail["stderr"] = model::clip(out.stderr_text, 400);
    add_changed(detail, out);
    return ask(cmd, with_always(detail, std::nullopt));
  };
  auto run_allowed = [&](const std::string& reason) {
    if (!links_out().empty()) return hold(links_out().front(), reason, std::nullopt);
    // The run sees of the home folders what the command names, as resolved just now; a rule stands
    // only where it could have been offered.
    for (const sandbox::NamedPath& n : resolved().paths) run_opts.named.push_back(n.path);
    if (!sandbox::open_to_rules(folder, run_opts.named, cmd, sandbox::search_path(), &run_opts.judged))
      return hold(reason, reason, std::nullopt);
    run_opts.by_rule = true;
    for (const allow::Rule& r : project_rules())
      if (r.kind == allow::Rule::Kind::folder) run_opts.allowed.emplace_back(r.value);
    std::uint64_t id = 0;
    sandbox::Output out;
    try {
      std::tie(id, out) = run_line("allowed", !taint, true);
    } catch (const sandbox::CannotServe& e) {
      return hold(e.what(), e.what(), std::nullopt);
    }
    if (!out.refused_home.empty()) return refused_home(id, out);
    t.term_finish(id, out.stdout_text + out.stderr_text, out.code, std::nullopt);
    return ToolOutcome{out.render(), std::nullopt, out.code != 0};
  };

  // A path the command names that is a hidden entry of a folder a rule allows, which a run there is
  // not shown, is said to be one on the card, not to lie outside the workspace.
  auto card_reason = [&](const std::string& reason) {
    if (!reason.starts_with("touches ")) return reason;
    for (const sandbox::NamedPath& n : resolved().paths)
      for (const allow::Rule& r : project_rules())
        if (r.kind == allow::Rule::Kind::folder && allow::allows_path({r}, n.path))
          if (auto line = sandbox::not_shown_line(n.path, r.value)) return *line;
    return reason;
  };

  if (mode != "off") {
    if (auto reason = sandbox::precheck(cmd, folder, net)) {
      if (allow::allows_command(project_rules(), cmd, *reason)) return run_allowed(*reason);
      const std::string said = card_reason(*reason);
      return hold(said, said, allow::suggest_for_command(cmd, *reason));
    }
  }

  std::uint64_t id = 0;
  sandbox::Output out;
  try {
    std::tie(id, out) = run_line("agent", net, false);
  } catch (const sandbox::CannotServe& e) {
    // Where this account cannot have a home's folder served, the human decides.
    return hold(e.what(), e.what(), std::nullopt);
  }
  if (!out.refused_home.empty()) return refused_home(id, out);
  bool blocked = mode != "off" && sandbox::looks_blocked(out);
  t.term_finish(id, out.stdout_text + out.stderr_text, out.code,
                blocked ? std::optional<std::string>("the sandbox stopped this") : std::nullopt);
  if (!blocked) return ToolOutcome{out.render(), std::nullopt, out.code != 0};
  // What the sandbox refused goes to the human whatever the rules say: the refused run may have
  // changed what the command runs next (a hook, an alias, a file of its own), which a rule never saw.
  Json detail = base;
  detail["reason"] = "the sandbox refused it";
  detail["stderr"] = model::clip(out.stderr_text, 400);
  add_changed(detail, out);
  // A path it reached for that its words do not name is shown, and its approval sees it as a named
  // one, as `view` shows such a path, or it would fail the same way; but not a secret path nor the
  // home's machinery, which no refusal's words open (`approval_opens`): the reason says that it stays
  // hidden, and "refused" (what the card says the approval also sees) leaves it out.
  const sandbox::Reached reached = sandbox::add_reached(resolved(), out.unseen);
  const std::vector<fs::path>& refused = reached.added;
  if (!reached.all.empty()) detail["reason"] = sandbox::refused_reason(reached.all, reached.hidden);
  if (!refused.empty()) {
    detail["refused"] = Json::array();
    for (const fs::path& p : refused) detail["refused"].push_back(p.native());
  }
  return ask(cmd, with_always(detail, allow::suggest_for_command(cmd, "the sandbox refused it")));
}

}  // namespace tolvet::tools
