/*
 * Carries one agent turn through the `codex` program and answers whether that program is installed
 * and signed in. `run` checks both, writes the system prompt to a file, starts `codex exec` with
 * `args`, sends the prompt on standard input, and shows drafts found by `draft_line` while
 * reading. `parse` then builds the result from the complete output. The sign-in answer is shared
 * between threads under a mutex and reused for a limited time, so a turn doesn't always start a
 * status check first.
 */
#include "cli/codex.hpp"

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "cli/members.hpp"
#include "cli/lines.hpp"
#include "cli/programs.hpp"
#include "cli/runs.hpp"
#include "desktop/data_home.hpp"
#include "pricing/model.hpp"
#include "settings/vault.hpp"

#include <openssl/crypto.h>

#include <cstdlib>
#include <mutex>

namespace tolvet::codex {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNotInstalled =
    "The ChatGPT sign-in needs OpenAI's Codex app. In Settings, choose Install for ChatGPT.";
constexpr const char* kNotSignedIn = "Sign in with ChatGPT first: Settings → Providers → ChatGPT → Sign in.";
constexpr const char* kSignInExpired =
    "ChatGPT's sign-in has expired. In Settings, choose Sign in for ChatGPT, then try again.";
constexpr const char* kTimedOut = "ChatGPT (Codex) took more than 30 minutes and was stopped";
// Used by both the status check and the turn itself, so that they look for the login in the same
// store. The inner quotes belong to the value, which is a TOML string.
constexpr const char* kKeyring = "cli_auth_credentials_store=\"keyring\"";

constexpr const char* kDisabled[] = {"shell_tool",
                                     "shell_snapshot",
                                     "unified_exec",
                                     "unified_exec_tty",
                                     "write_stdin_approval",
                                     "code_mode",
                                     "code_mode_only",
                                     "js_repl",
                                     "js_repl_tools_only",
                                     "image_generation",
                                     "multi_agent",
                                     "multi_agent_v2",
                                     "apps",
                                     "plugins",
                                     "remote_plugin",
                                     "plugin_sharing",
                                     "browser_use",
                                     "browser_use_external",
                                     "browser_use_full_cdp_access",
                                     "in_app_browser",
                                     "in_app_local_automation",
                                     "computer_use",
                                     "view_image",
                                     "hooks",
                                     "tool_suggest",
                                     "skill_search",
                                     "skill_mcp_dependency_install",
                                     "workspace_dependencies",
                                     "goals"};

std::optional<fs::path> find() { return claude_code::find_cli("codex", "TOLVET_CODEX", {}); }

// Any other effort is left out of the arguments by `args`, not reported, and the turn runs without
// that setting.
bool is_effort(const std::string& e) {
  return e == "low" || e == "medium" || e == "high" || e == "xhigh" || e == "minimal";
}

// The remembered sign-in answer.
struct Remembered {
  clock::Time at;
  bool yes = false;
};
// Guards `remembered`; held only to read or store it, not while the status program runs.
std::mutex remembered_mu;
std::optional<Remembered> remembered;

// The exit status decides, not the printed text. A check that gives no answer, for instance one
// that runs past `kStatusLimit`, counts as not signed in.
bool status_says_signed_in(const fs::path& program, const Waiter& wait) {
  platform::ProcessSpec spec;
  spec.argv = {program.native(), "login", "status", "-c", kKeyring};
  // Only these variables reach the program, and one that isn't set is left out instead of being
  // passed empty. `CODEX_HOME` is among them because it moves the folder Codex keeps its state in.
  for (const char* name : {"HOME", "USER", "LOGNAME", "TMPDIR", "LANG", "PATH", "CODEX_HOME"})
    if (const char* v = std::getenv(name)) spec.env.emplace_back(name, v);
  spec.folder = "/";
  const auto said = claude_code::probe(spec, kStatusLimit, wait, 1u << 20);
  return said && said->status == 0;
}

}  // namespace

// Borrows JSON's quoting, whose escapes are also valid in a TOML basic string: a"b becomes "a\"b",
// outer quotes included. Text that isn't valid UTF-8 makes `dump` throw and gives an empty string
// without quotes.
std::string toml_str(std::string_view text) {
  std::string out;
  try {
    out = Json(std::string(text)).dump();
  } catch (const std::exception&) {
    return {};
  }
  // JSON leaves DEL as it is; a TOML basic string may not hold it.
  std::string fixed;
  fixed.reserve(out.size());
  for (char c : out) {
    if (c == '\x7f')
      fixed += "\\u007f";
    else
      fixed += c;
  }
  return fixed;
}

std::vector<std::string> args(const Run& run, const fs::path& instructions) {
  std::vector<std::string> a = {"exec",    "--json",     "--color",   "never", "--skip-git-repo-check",
                                "--ignore-user-config", "--ignore-rules", "--sandbox", "read-only", "-C",
                                run.folder.native(),    "-c",             kKeyring};
  // `value` must already be TOML: strings go through `toml_str`, numbers stay bare. The web search
  // setting, for example, becomes the two arguments `-c` and `web_search="disabled"`.
  auto set = [&](const std::string& key, const std::string& value) {
    a.push_back("-c");
    a.push_back(key + "=" + value);
  };
  set("approval_policy", toml_str("never"));
  set("agents.max_depth", "0");
  set("agents.max_threads", "1");
  set("web_search", toml_str("disabled"));
  set("model_instructions_file", toml_str(instructions.native()));
  set("mcp_servers.wendle.url", toml_str("http://127.0.0.1:" + std::to_string(run.port) + "/mcp"));
  set("mcp_servers.wendle.bearer_token_env_var", toml_str("WENDLE_MCP_TOKEN"));
  set("mcp_servers.wendle.default_tools_approval_mode", toml_str("approve"));
  set("mcp_servers.wendle.tool_timeout_sec", "900");
  if (run.effort && is_effort(*run.effort)) set("model_reasoning_effort", toml_str(*run.effort));
  for (const char* feature : kDisabled) {
    a.push_back("--disable");
    a.push_back(feature);
  }
  // With no model name, or "default", no `-m` is passed and Codex picks the model itself.
  const std::string_view model = claude_code::model_after(run.model, "chatgpt:");
  if (!model.empty() && model != "default") {
    a.push_back("-m");
    a.push_back(std::string(model));
  }
  // `resume` is a subcommand of `exec`, so it follows the options above, and the session id
  // follows it.
  if (run.session) {
    a.push_back("resume");
    a.push_back(*run.session);
  }
  // Stands for the prompt and tells Codex to read it from standard input, where `run` writes it.
  // It has to stay last, in the prompt's position.
  a.push_back("-");
  return a;
}

// Unlike Claude Code's deltas, the text found here replaces the previous draft whole, so no state
// is kept between lines. An empty text gives nothing, which leaves the draft already shown in
// place.
std::optional<std::string> draft_line(std::string_view line) {
  auto v = json::try_parse(text::trim(line));
  if (!v || !v->is_object()) return std::nullopt;
  const Json type = v->value("type", Json());
  if (type != "item.updated" && type != "item.completed") return std::nullopt;
  const Json item = v->value("item", Json());
  if (!item.is_object() || item.value("type", Json()) != "agent_message") return std::nullopt;
  auto text = claude_code::text_member(item, "text");
  if (!text || text->empty()) return std::nullopt;
  return text;
}

Outcome parse(std::string_view out, std::string_view err) {
  std::optional<std::string> error;
  std::string thread, reply;
  std::uint64_t input = 0, output = 0, cached = 0;
  claude_code::each_json_line(out, [&](const Json& v) {
    const Json type = v.value("type", Json());
    // The first `error` event with a message is kept, while a later `turn.failed` replaces it.
    if (type == "error") {
      if (!error) error = claude_code::text_member(v, "message");
    } else if (type == "thread.started") {
      thread = claude_code::text_member(v, "thread_id").value_or("");
    } else if (type == "item.completed") {
      // Each finished agent message overwrites the one before, so the reply is the last one in the
      // output.
      const Json item = v.value("item", Json());
      if (item.is_object() && item.value("type", Json()) == "agent_message")
        reply = claude_code::text_member(item, "text").value_or("");
    } else if (type == "turn.completed") {
      const Json usage = v.value("usage", Json());
      const std::uint64_t all = claude_code::whole_count(usage, "input_tokens").value_or(0);
      cached = claude_code::whole_count(usage, "cached_input_tokens").value_or(0);
      // `input_tokens` includes the cached ones, which are reported apart: 1000 with 800 cached
      // gives 200 here and 800 in `cache_read`. The comparison keeps the unsigned subtraction from
      // wrapping when `cached` is larger.
      input = all > cached ? all - cached : 0;
      output = claude_code::whole_count(usage, "output_tokens").value_or(0);
    } else if (type == "turn.failed") {
      error = claude_code::text_member(v.value("error", Json()), "message").value_or("the turn failed");
    }
  });
  // A reply wins over any recorded error; errors matter only when no text came.
  if (!reply.empty()) {
    Outcome o;
    o.text = std::move(reply);
    o.session_id = std::move(thread);
    o.input_tokens = input;
    o.output_tokens = output;
    o.cache_read = cached;
    return o;
  }
  // In order of preference: an error event, the program's error output, then a fixed phrase.
  std::string report = error ? *error : !text::trim(err).empty() ? std::string(err) : std::string("no answer");
  const std::string lower = claude_code::ascii_lower(report);
  if (report.find("401") != std::string::npos || report.find("Unauthorized") != std::string::npos ||
      lower.find("log in") != std::string::npos || lower.find("login") != std::string::npos)
    throw Error(kSignInExpired);
  throw Error("ChatGPT (Codex): " + model::clip(text::trim(report), 400));
}

Outcome run(const Run& r) {
  auto program = find();
  if (!program) throw Error(kNotInstalled);
  if (!signed_in()) throw Error(kNotSignedIn);
  // The system prompt travels as a file named in the arguments, so the folder and the file must
  // both exist before the program starts.
  const fs::path instructions = r.folder / "system.md";
  try {
    fs::create_directories(r.folder);
  } catch (const fs::filesystem_error& e) {
    throw Error("could not create the folder " + r.folder.native(), {e.code().message()});
  }
  vault::write_private(instructions, r.system);

  platform::ProcessSpec spec;
  spec.argv.push_back(program->native());
  for (auto& a : args(r, instructions)) spec.argv.push_back(std::move(a));
  spec.env = claude_code::clean_env(*program, {"CODEX_HOME"});
  // Must remain the last entry: the wiping below finds the token through `spec.env.back()`. The
  // name has to match `bearer_token_env_var` in `args`.
  spec.env.emplace_back("WENDLE_MCP_TOKEN", r.token.expose());
  spec.folder = r.folder;
  // Opens the child's standard input, which `write_input` needs for the prompt.
  spec.input = true;
  std::optional<platform::Process> child;
  try {
    child.emplace(claude_code::start_program(spec));
  } catch (...) {
    // The same wipe as after a successful start, since a throw would skip that one.
    auto& token = spec.env.back().second;
    OPENSSL_cleanse(token.data(), token.size());
    throw;
  }
  auto& token = spec.env.back().second;
  OPENSSL_cleanse(token.data(), token.size());

  claude_code::TimeLimit limit(r.stop, kTurnLimit, r.wait);
  // Both steps take the `stop` handed to the lambda instead of `r.stop`, so sending the prompt is
  // covered as well as reading the answer.
  const claude_code::Output output = claude_code::read_within(child, limit, kTimedOut, [&](std::stop_token stop) {
    claude_code::write_input(*child, r.prompt, stop);
    return claude_code::read_lines(
        *child,
        [&](const std::string& line) {
          if (auto draft = draft_line(line); draft && r.stream) r.stream(*draft);
        },
        stop);
  });
  return parse(output.out, output.err);
}

// Looks for the program only; the sign-in is a separate question for `signed_in`.
bool available() { return find().has_value(); }

// A missing program isn't remembered, so one installed a moment later is noticed on the next call.
// The lock is released during the check: two threads may both ask, and the later answer is stored.
bool signed_in(const Waiter& wait) {
  {
    std::lock_guard lock(remembered_mu);
    if (remembered) {
      // Cut to whole seconds. A negative age, as after the clock was set back, makes the answer
      // unusable and leads to a new check.
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(clock::now() - remembered->at);
      if (age >= std::chrono::seconds(0) && age < kRemembered) return remembered->yes;
    }
  }
  auto program = find();
  if (!program) return false;
  const bool yes = status_says_signed_in(*program, wait);
  std::lock_guard lock(remembered_mu);
  remembered = Remembered{clock::now(), yes};
  return yes;
}

// Tests only that the file exists and doesn't read it. When `CODEX_HOME` is set, the home folder's
// ".codex" is not tried, even if the file is missing.
std::optional<fs::path> login_file() {
  fs::path folder;
  if (const char* home = std::getenv("CODEX_HOME")) {
    folder = home;
  } else if (auto user = platform::user_home()) {
    folder = *user / ".codex";
  } else {
    return std::nullopt;
  }
  fs::path file = folder / "auth.json";
  std::error_code ec;
  if (fs::is_regular_file(file, ec)) return file;
  return std::nullopt;
}

}  // namespace tolvet::codex
