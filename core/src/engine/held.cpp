// Carrying out held actions: what the human approved runs once, outside the sandbox, from the
// petition's own payload, and its result (or "failed: ...") is the text the agent reads. An approved
// command runs alone among the agent's commands, in the folder it was asked for or not at all.
#include "engine/held.hpp"

#include "base/error.hpp"
#include "engine/commands.hpp"
#include "engine/engine.hpp"
#include "pricing/model.hpp"
#include "sandbox/allow.hpp"
#include "sandbox/named_paths.hpp"
#include "sandbox/precheck.hpp"
#include "sandbox/run.hpp"
#include "sandbox/view.hpp"
#include "served/folder.hpp"
#include "tools/disk_watch.hpp"
#include "tools/executor.hpp"
#include "tools/file_io.hpp"
#include "tools/files.hpp"
#include "tools/web.hpp"

#include <fmt/format.h>

namespace tolvet::held {

namespace fs = std::filesystem;

namespace {

bool flag(const Json& detail, std::string_view member) {
  if (!detail.is_object()) return false;
  auto it = detail.find(member);
  return it != detail.end() && it->is_boolean() && it->get<bool>();
}

std::string text_or(const Json& detail, std::string_view member, std::string fallback) {
  if (!detail.is_object()) return fallback;
  auto it = detail.find(member);
  return it != detail.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// The paths a refused command reached for without naming them, as its petition showed them: each
// absolute, a few at most.
constexpr std::size_t kMostRefused = 16;
std::vector<fs::path> refused_paths(const Json& detail) {
  std::vector<fs::path> out;
  if (!detail.is_object() || !detail.contains("refused") || !detail["refused"].is_array()) return out;
  for (const Json& r : detail["refused"])
    if (r.is_string() && fs::path(r.get<std::string>()).is_absolute() && out.size() < kMostRefused)
      out.emplace_back(r.get<std::string>());
  return out;
}

// Where the approved command was refused partway before (its petition lists what its first run
// changed): a line of its result saying that it ran again from the start, after its first run had
// changed those paths, which stayed changed. Empty otherwise.
std::string again_from_the_start(const Json& detail) {
  if (!detail.is_object() || !detail.contains("changed") || !detail["changed"].is_array()) return "";
  std::vector<std::string> paths;
  for (const Json& c : detail["changed"])
    if (c.is_string()) paths.push_back(sandbox::shown_path(fs::path(c.get<std::string>())));
  if (paths.empty()) return "";
  std::string list;
  for (std::size_t i = 0; i < paths.size(); ++i)
    list += (i == 0 ? "" : i + 1 == paths.size() ? " and " : ", ") + paths[i];
  return "\nit ran again from the start: its first run, refused partway, had already changed " + list +
         ", which it did not undo";
}

Carried run_command(const Tolvet& engine, const AgentRow& agent, const fs::path& workspace, const Petition& p) {
  Tolvet t = engine;
  const Json& detail = p.detail;
  std::string command = tools::arg_text(detail, "command");
  const std::string cwd = tools::arg_text(detail, "cwd");
  const Json before = detail.is_object() && detail.contains("paths") ? detail["paths"] : Json();
  std::uint64_t line = t.term_start(agent, "approved", command, cwd == workspace.native() ? std::string() : cwd);

  std::optional<sandbox::Resolution> now;
  std::optional<std::string> changed, missing, unread;
  try {
    // The agent's own commands are stopped, and none starts until this one has ended: nothing of
    // the agent changes the folder and the paths between the look at them below and the run.
    AgentCommands::Slot slot = agent_commands(t).approved(agent.id, t.token());
    std::error_code ec;
    if (!cwd.empty() && !fs::is_directory(cwd, ec)) {
      missing = "there's no folder at " + cwd;
    } else {
      // The paths as the human was shown them, or the command waits for the human again.
      const fs::path folder = cwd.empty() ? workspace : fs::path(cwd);
      now = sandbox::resolve(command, folder, workspace);
      // The paths the sandbox refused it, which the petition showed, as if the command named them;
      // never a secret path nor the home's machinery, which no refusal's words open, whatever an
      // older petition listed.
      const std::vector<fs::path> also_sees = sandbox::approval_opens(refused_paths(detail));
      sandbox::add_paths(*now, also_sees);
      // A command whose paths are known only when it runs is never run: what it opens was not shown.
      if (now->unresolved)
        unread = *now->unresolved +
                  ", so the paths it names could not be shown before it ran; write them out and ask again";
      else
        changed = sandbox::change(before, *now);
      if (!unread && !changed) {
        sandbox::RunOptions options;
        options.stop = slot.token();
        // The human saw these named in the petition before approving it; those it reached for
        // unnamed, "it also sees", are seen and not changed.
        for (const sandbox::NamedPath& n : now->paths)
          if (std::find(also_sees.begin(), also_sees.end(), n.path) == also_sees.end()) options.named.push_back(n.path);
        options.seen = also_sees;
        options.approved = true;
        // In a folder the person allowed, it is given what the agent's runs there are, and what its
        // card names; where this account cannot serve one, it runs on the folder itself as any
        // approval does, with what its card names.
        if (t.hooks().can_serve ? t.hooks().can_serve() : platform::can_serve())
          for (const allow::Rule& r : allow::rules_for_agent(t, agent.id))
            if (r.kind == allow::Rule::Kind::folder) options.allowed.emplace_back(r.value);
        options.repository = flag(detail, "repository");
        if (detail.is_object() && detail.contains("programs") && detail["programs"].is_array())
          for (const Json& f : detail["programs"])
            if (f.is_string() && fs::path(f.get<std::string>()).is_absolute()) options.programs.emplace_back(f.get<std::string>());
        if (detail.is_object() && detail.contains("installs") && detail["installs"].is_array())
          for (const Json& i : detail["installs"])
            if (i.is_string() && (i.get<std::string>().starts_with("~/") || i.get<std::string>().starts_with("/")))
              options.installs.push_back(allow::absolute(workspace, i.get<std::string>()));
        // The run ends with its slot, or when it takes the data home's disk below the reserve; no
        // one file of it may take more than the room above the reserve.
        std::stop_source run_stop;
        std::stop_callback slot_end(slot.token(), [&run_stop] { run_stop.request_stop(); });
        options.stop = run_stop.get_token();
        tools::DiskWatch::Options watch;
        watch.written = workspace;
        const fs::path home = t.paths().home;
        tools::DiskWatch disk([&t, home] { return t.hooks().disk_space(home); }, run_stop, watch);
        options.file_size = disk.room();
        sandbox::Output out;
        try {
          out = sandbox::run(t.settings().sandbox_mode, command, folder, true, true, options);
        } catch (const std::exception&) {
          if (auto why = disk.why(); why && !slot.token().stop_requested()) {
            t.term_finish(line, "", std::nullopt, *why);
            return Carried{"failed: " + *why, std::nullopt, true, true};
          }
          throw;
        }
        t.term_finish(line, out.stdout_text + out.stderr_text, out.code, std::nullopt);
        // A command that failed is an error to the agent, as it is under a rule.
        const bool failed = out.code != 0;
        // A path the run reached for and was refused besides, which the petition did not show: the
        // human is asked again, shown it with the others, so that the next approval sees them all.
        // Past the few paths a petition carries, it is not asked again: its approval would not see them.
        // One its approval would keep hidden all the same is not asked for again.
        std::vector<fs::path> refused = sandbox::approval_opens(refused_paths(detail));
        if (refused.size() >= kMostRefused)
          return Carried{out.render() + again_from_the_start(detail), std::nullopt, true, failed};
        const sandbox::Reached reached = sandbox::add_reached(*now, out.unseen);
        const std::vector<fs::path>& more = reached.added;
        if (more.empty()) return Carried{out.render() + again_from_the_start(detail), std::nullopt, true, failed};
        Json again = detail;
        refused.insert(refused.end(), more.begin(), more.end());
        if (refused.size() > kMostRefused) refused.resize(kMostRefused);
        again["refused"] = Json::array();
        for (const fs::path& r : refused) again["refused"].push_back(r.native());
        again["stderr"] = model::clip(out.stderr_text, 400);
        const std::string why = sandbox::refused_reason(reached.all, reached.hidden);
        sandbox::petition_paths(again, *now, why, why);
        Petition q = t.file_petition(p.tolvet_id, agent.id, "sandbox", p.ask, again);
        return Carried{out.render() + again_from_the_start(detail) + "\nit waits for the human again as petition #" + std::to_string(q.id) +
                           ", whose approval sees " + (more.size() == 1 ? "that path" : "those paths") + " too",
                       q.id, true, failed};
      }
    }
  } catch (const std::exception& e) {
    t.term_finish(line, "", std::nullopt, error_text(e));
    return Carried{failure_text(e), std::nullopt, true, true};
  }

  if (missing) {
    t.term_finish(line, "", std::nullopt, *missing);
    return Carried{*missing, std::nullopt, false};
  }
  if (unread) {
    t.term_finish(line, "", std::nullopt, "not run: " + *unread);
    return Carried{*unread, std::nullopt, false};
  }
  const std::string why = text_or(before, "why", text_or(detail, "reason", ""));
  Json again = detail;
  sandbox::petition_paths(again, *now, why, *changed + " since it was asked; " + why);
  Petition q = t.file_petition(p.tolvet_id, agent.id, "sandbox", p.ask, again);
  t.term_finish(line, "", std::nullopt, "asks the human again: " + *changed);
  return Carried{*changed + " since it was asked; it waits for the human again as petition #" + std::to_string(q.id),
                 q.id, false};
}

}  // namespace

std::string failure_text(const std::exception& e) { return "failed: " + error_text(e); }

Carried sandbox(const Tolvet& engine, const Petition& p) {
  Tolvet t = engine;
  if (!p.agent_id) throw Error("no agent");
  AgentRow agent = t.db()->agent(*p.agent_id);
  fs::path ws = t.workspace(agent);
  const Json& d = p.detail;
  const std::string tool = tools::arg_text(d, "tool");

  if (tool == "shell") return run_command(t, agent, ws, p);

  // The approved path as it stands: the human saw it, so no folder holds it in, but a link put at
  // its end since is not followed.
  auto spot = [&](std::string fallback) {
    return tools::FileSpot{allow::absolute(ws, text_or(d, "path", std::move(fallback))), std::nullopt};
  };
  try {
    if (tool == "read_file") {
      std::string text = tools::read_text(spot(""));
      return {tools::read_window(text, tools::arg_opt_int(d, "start_line"), tools::arg_opt_int(d, "lines")), {}};
    }
    if (tool == "edit_file") {
      tools::FileSpot at = spot("");
      std::string text = tools::read_text(at);
      auto edited = tools::edit_text(text, tools::arg_text(d, "old"), tools::arg_text(d, "new"), flag(d, "all"));
      if (auto* refusal = std::get_if<std::string>(&edited)) return {*refusal, {}};
      const auto& done = std::get<tools::Edited>(edited);
      tools::write_text(at, done.text);
      return {fmt::format("edited {}: {} place(s)", at.path.native(), done.places), {}};
    }
    if (tool == "write_file") {
      tools::FileSpot at = spot("");
      try {
        tools::make_parents(at);
      } catch (const std::exception&) {
        // The write below reports what is wrong.
      }
      tools::write_text(at, tools::arg_text(d, "content"));
      return {"wrote " + at.path.native(), {}};
    }
    if (tool == "list_files") return {tools::list_dir(spot(".")), {}};
  } catch (const std::exception& e) {
    return {failure_text(e), {}};
  }
  return {"approved", {}};
}

std::string web(const Tolvet& t, const Json& detail) {
  try {
    return tools::run_approved_web(t, text_or(detail, "tool", "web_fetch"), tools::arg_text(detail, "value")).text;
  } catch (const std::exception& e) {
    return failure_text(e);
  }
}

std::string connector_write(const Tolvet& t, const Petition& p) {
  const std::string connector = tools::arg_text(p.detail, "connector");
  const std::string action = tools::arg_text(p.detail, "action");
  std::string result;
  long status = 0;
  try {
    const Json request = p.detail.is_object() && p.detail.contains("request") ? p.detail["request"] : Json();
    if (!request.is_object() || !request.contains("method") || !request["method"].is_string() ||
        !request.contains("path") || !request["path"].is_string())
      throw Error("the held request can't be read");
    std::optional<std::string> base = t.db()->connector(connector);
    if (!base) throw Error(connector + " isn't connected any more");
    if (!t.hooks().connector_send) throw Error(connector + " can't be reached yet: this program doesn't send to connectors yet");
    auto [code, body] = t.hooks().connector_send(t, connector, *base, request);
    status = code;
    result = fmt::format("{}\n{}", code, model::clip(body, 3000));
  } catch (const std::exception& e) {
    status = 0;
    result = failure_text(e);
  }
  try {
    std::string summary = p.ask.substr(0, p.ask.find('\n'));
    if (!summary.empty() && summary.back() == '\r') summary.pop_back();
    t.db()->connector_log_add(connector, action, p.agent, status, summary);
  } catch (const std::exception&) {
    // The log is a record only; the write itself is done.
  }
  return result;
}

}  // namespace tolvet::held
