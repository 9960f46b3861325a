/*
 * Turns a file choice into zenity's command line, runs it through run_sandboxed with no
 * confinement and reads the chosen path from its standard output. The call blocks until the
 * chooser closes, the stop token fires or the deadline passes. Failures to start come out as
 * std::runtime_error, whereas a cancelled chooser is an empty answer.
 */
#include "desktop/file_chooser.hpp"

#include "confine/sandbox.hpp"

#include <chrono>
#include <cstdlib>

namespace tolvet::platform {

std::vector<std::string> file_chooser_arguments(const FileChoice& choice) {
  std::string patterns;
  // Patterns "*.a" and "*.b" become "*.a *.b", the space-separated form zenity expects after the
  // filter's name and bar.
  for (const auto& p : choice.patterns) patterns += (patterns.empty() ? "" : " ") + p;
  std::vector<std::string> args{"--file-selection", "--title=" + choice.title};
  // A name ending in "/" opens the folder with nothing chosen in it.
  if (!choice.folder.empty()) {
    std::string folder = choice.folder.string();
    if (folder.back() != '/') folder += '/';
    args.push_back("--filename=" + folder);
  }
  if (!patterns.empty()) args.push_back("--file-filter=" + choice.filter_name + " | " + patterns);
  return args;
}

std::optional<std::filesystem::path> choose_file(const FileChoice& choice) {
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // A variable that is set but empty counts as no display.
  if ((!x || !*x) && (!wayland || !*wayland))
    throw std::runtime_error("there is no display to show the file chooser on");

  SandboxRun run;
  run.argv = {choice.zenity};
  for (auto& a : file_chooser_arguments(choice)) run.argv.push_back(std::move(a));
  run.folder = "/";
  run.confinement = Confinement::none;
  run.env.emplace_back("PATH", "/usr/bin:/bin");
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS",
                           "HOME", "LANG", "LC_ALL"})
    if (const char* v = std::getenv(name)) run.env.emplace_back(name, v);
  // The person may take their time; a chooser left open a whole day is closed.
  run.deadline = std::chrono::hours(24);
  run.max_output = 64 * 1024;
  run.stop = choice.stop;
  SandboxResult r;
  try {
    r = run_sandboxed(run);
  } catch (const SandboxError& e) {
    throw std::runtime_error(std::string("the file chooser could not be opened: ") + e.what());
  }
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  // zenity exits non-zero when the person cancels, so output counts only with exit code 0. The
  // line ending zenity prints after the path has been stripped by now.
  if (r.stopped || r.code != 0 || out.empty()) return std::nullopt;
  return std::filesystem::path(out);
}

}  // namespace tolvet::platform
