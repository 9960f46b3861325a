#pragma once

// The seven page commands of the desktop window: the page's road to the engine (`rpc`) and the
// shell's own services (logging, the maker's notice, restart, the demonstration prompt, self-update
// and showing the settings file). Plain code: the window hands each invocation in and gets the
// outcome back through a callback.

#include "base/json.hpp"
#include "dispatch/rpc.hpp"
#include "engine/engine.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace tolvet::app {

// One answer to the page: a value (or its text already written), or a rejection with its text.
struct Outcome {
  bool ok = true;
  Json value;
  std::string error;
  std::shared_ptr<const std::string> written;
  static Outcome answer(Json v) { return {true, std::move(v), {}, {}}; }
  static Outcome answer(dispatch::Answer a) { return {true, std::move(a.value), {}, std::move(a.text)}; }
  static Outcome reject(std::string e) { return {false, nullptr, std::move(e), {}}; }
};
using Reply = std::function<void(Outcome)>;

// The shell's own texts.
inline constexpr std::string_view kNoEngine = "the village isn't open in this window";
std::string missing_argument(std::string_view command, std::string_view key);
std::string wrong_argument(std::string_view command, std::string_view key, std::string_view expected);

// The debug form of a failed result in trace lines: Err("text") with quotes, backslashes and
// control characters escaped.
std::string debug_err(std::string_view text);
// The trace line of one request (without its line end), or nothing when none is written: with
// tracing on every request, else only failures.
std::optional<std::string> rpc_trace_line(bool tracing, std::string_view op, const Outcome& outcome);
// The operation name of a request for the trace lines: its "op" when that is text, else "?".
std::string op_name(const Json& req);
// The demonstration prompt from the value of `TOLVET_DEMO`: nothing when absent, not UTF-8 or blank.
std::optional<std::string> demo_prompt_from(const std::optional<std::string>& value);

class Commands {
 public:
  struct Hooks {
    // Runs a task off the main thread (default: a thread of its own).
    std::function<void(std::function<void()>)> spawn;
    // Reads an environment variable (default: the process's).
    std::function<std::optional<std::string>(const char*)> getenv;
    // Writes one line (without its end) to standard error; called from any thread, several at once.
    std::function<void(const std::string&)> trace;
    // Runs one request against the engine (default: dispatch::answer_json), told through the token
    // when the page that sent it has gone.
    std::function<dispatch::Answer(Tolvet, const Json&, std::stop_token)> run;
    // The maker's notice, or nothing.
    std::function<std::optional<Json>()> notice;
    // Stops the tunnel and restarts the program (the page gets no answer).
    std::function<void()> restart;
    // The newer version's text, or nothing; with `install` it installs and restarts. Throws Error.
    std::function<std::optional<std::string>(bool install, const std::optional<Tolvet>& engine)> check_update;
    // Shows a file selected in the file manager; throws Error with the system's text.
    std::function<void(const std::filesystem::path&)> reveal;
  };

  explicit Commands(Hooks hooks);

  // The engine the commands `rpc` and `reveal_settings` use; registered once by start-up.
  void manage(Tolvet engine);
  std::optional<Tolvet> engine() const;

  // Runs one command with its named arguments (a JSON object). Answers false, without calling
  // `reply`, when the name is none of the seven. Main-thread commands reply before returning; task
  // commands reply from their task. `page` stops when the page that sent it has gone; a request
  // still running then is told so (a file chooser it opened closes).
  bool handle(std::string_view name, const Json& args, Reply reply, std::stop_token page = {});

  static bool is_command(std::string_view name);

 private:
  void rpc(const Json& req, Reply reply, std::stop_token page);
  bool tracing() const;

  Hooks hooks_;
  mutable std::mutex mu_;
  std::optional<Tolvet> engine_;
};

// Hooks with the program's defaults for `spawn`, `getenv`, `trace` and `run`; the others are left
// for the shell to fill.
Commands::Hooks default_hooks();

}  // namespace tolvet::app
