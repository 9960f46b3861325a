#pragma once

// The background service as a systemd user unit: "town.tolvet.service" in
// `$XDG_CONFIG_HOME/systemd/user/`, running `tolvet serve` from login on and restarted whenever it
// ends. The unit is "installed" exactly while its file exists. The user manager is driven through
// `systemctl --user`, found on the search path, with an argument vector.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvet::platform::service {

inline constexpr std::string_view kUnitName = "town.tolvet.service";

// What one `systemctl --user` call gave back.
struct CtlOutcome {
  int code = -1;  // exit status, -1 when a signal or the deadline ended it
  std::string out;
  std::string err;
};

// Runs `systemctl --user` with the given arguments (after "--user") and waits for it. Throws
// std::system_error when systemctl cannot be started (none on the search path).
using Runner = std::function<CtlOutcome(const std::vector<std::string>& args)>;

// The runner used by default: "systemctl" from this process's `PATH`, with an environment of
// `PATH`, `HOME`, `USER`, `LANG`, `XDG_RUNTIME_DIR` and `DBUS_SESSION_BUS_ADDRESS` only, its own
// process group and a 30-second deadline.
CtlOutcome run_systemctl(const std::vector<std::string>& args);

// `$XDG_CONFIG_HOME/systemd/user/town.tolvet.service` (`~/.config` when the variable is unset or
// not absolute; "/tmp" stands in for a home folder that cannot be found).
std::filesystem::path unit_path();
// `$XDG_STATE_HOME/Tolvet/logs` (else `~/.local/state/Tolvet/logs`).
std::filesystem::path log_dir();
// "service.log" in the log folder: the service's standard output and standard error.
std::filesystem::path log_file();

// True when `TOLVET_SERVICE` is in this process's environment, with any value: this process is
// the background service itself.
bool inside();

// The service's search path: `path` (the installer's `PATH`; "/usr/local/bin:/usr/bin:/bin" when
// absent or not UTF-8) without empty elements, then each of "/opt/homebrew/bin", "/usr/local/bin"
// and `<home>/.local/bin` appended with ":" unless an element already equals it exactly.
std::string complete_path(const std::optional<std::string>& path, const std::filesystem::path& home);

// A value as one double-quoted word of a unit file line: "%" doubled, "\" and "\"" escaped; in a
// command argument (`command`) "$" is doubled as well. Throws std::invalid_argument for a control
// character (a line break among them) or text that is not UTF-8.
std::string quote_value(std::string_view value, bool command = false);

// Everything the unit file holds.
struct Unit {
  std::filesystem::path program;  // the service program, started with "serve"
  std::filesystem::path ui_dir;   // TOLVET_UI_DIR
  std::optional<std::filesystem::path> data_home;  // TOLVET_HOME, only when handed over
  std::string search_path;        // PATH, already completed
  // TOLVET_CLAUDE, TOLVET_CODEX, TOLVET_GEMINI, in that order, each only when found.
  std::vector<std::pair<std::string, std::filesystem::path>> programs;
  std::filesystem::path log_file;
};

// The unit file's text. Throws std::invalid_argument when a value cannot be written (see `quote_value`).
std::string render(const Unit& unit);

// A coding-agent program's path: the environment variable's value when it names an existing file,
// else the first existing file of that name in the search path's folders, the extra folders under
// the home folder, `~/.local/bin`, `~/.npm-global/bin`, the `bin` folders of `~/.nvm/versions/node/*`
// (descending by path), "/opt/homebrew/bin" and "/usr/local/bin".
std::optional<std::filesystem::path> find_cli(std::string_view program, std::string_view env_var,
                                              const std::vector<std::filesystem::path>& home_dirs);

// The unit for this process's environment: its `PATH` completed, the coding-agent programs found.
Unit unit_for(const std::filesystem::path& program, const std::filesystem::path& ui_dir,
              const std::optional<std::filesystem::path>& data_home);

struct DefaultPaths {
  std::filesystem::path program;
  std::filesystem::path ui_dir;
};

// The service program for the running program `exe`: `exe` itself when its file name is "tolvet",
// else "tolvet" beside it. Throws std::runtime_error "no folder for …" or "the background service
// binary is missing (…)".
DefaultPaths default_paths(const std::filesystem::path& exe, const std::filesystem::path& ui_dir);
// The same for this process ("/proc/self/exe"); throws std::system_error when it cannot be read.
DefaultPaths default_paths(const std::filesystem::path& ui_dir);

// Writes the unit file (through a temporary file and a rename), makes the log folder (0700) and
// the log file (0600), stops an older unit (unless `stop_running` is false: the service installing
// itself again must not end before it answers; the new file then counts from its next start),
// reloads the user manager and enables and starts the unit. Throws std::system_error for a file
// failure or a systemctl that cannot start, and std::runtime_error "launchctl couldn't start the
// service: …" with systemctl's trimmed standard error when enabling fails.
void install(const Unit& unit, const Runner& run = run_systemctl, bool stop_running = true);

// Whether the unit file exists.
bool installed();
// Whether `systemctl --user is-active` says "active"; false when systemctl cannot run.
bool running(const Runner& run = run_systemctl);
// Starts the unit; when that fails, reloads and enables it again (outcome ignored). Throws
// std::system_error when systemctl cannot start.
void kickstart(const Runner& run = run_systemctl);

// Not detached: disables and stops the unit and deletes its file, ignoring failures. Detached (the
// service removing itself): starts a child that waits `delay`, disables the unit, deletes the file
// and stops the unit last, and returns at once; throws std::system_error when neither systemctl
// nor the child can be started.
void uninstall(bool detached, const Runner& run = run_systemctl,
               std::chrono::milliseconds delay = std::chrono::seconds(1));

}  // namespace tolvet::platform::service
