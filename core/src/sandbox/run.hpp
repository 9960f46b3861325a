#pragma once

#include "sandbox/view.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace tolvet::sandbox {

// A run the human did not approve could not start: a folder of a home it is given could not be
// served to it, as this account cannot mount the sandbox's file system. Its message says why; the
// human decides.
class CannotServe : public Error {
 public:
  using Error::Error;
};

// The result of a finished command.
struct Output {
  std::string stdout_text;  // standard output as UTF-8, invalid bytes replaced
  std::string stderr_text;  // standard error, the same way
  std::int32_t code = 0;    // the exit status, or -1 when a signal ended the command
  // Bytes of output beyond what is kept of each stream (the head is kept), both streams together.
  std::uint64_t dropped = 0;
  // What a run that was not approved was refused of the home folders' machinery as it reached for
  // it (a hidden entry, a launcher or what would make a folder a repository, made, changed or
  // removed), one sentence each naming the entry and why; also said first in standard error.
  std::vector<std::string> refused_home{};
  // The path the command's words say is missing that the sandbox kept out of its view, as its
  // standard error tells it ("... lies outside what the sandbox shows this command"), if any.
  std::vector<std::filesystem::path> unseen{};
  // Where the sandbox refused a run something of a home folder it was served (`refused_home`, or a
  // path it kept out of its view), what changed in those folders while it ran (`changed_since`):
  // what the command's first steps did before the refusal, which stays done.
  std::vector<std::filesystem::path> changed{};

  // What the model sees: "exit {code}", then standard output (at most 4000 characters) and
  // standard error (at most 1500) after "[stderr]", each without trailing white space.
  std::string render() const;
  bool operator==(const Output&) const = default;
};

struct RunOptions {
  std::chrono::milliseconds deadline{300000};
  // Cancels the run (STOP ALL, a stopped turn): the command and everything it started are killed.
  std::stop_token stop;
  // Folders hidden from a confined command besides the home folder and the data home.
  std::vector<std::filesystem::path> hide;
  // Bytes kept of each output stream.
  std::size_t max_output = 1 << 20;
  // Bytes of memory a confined command may take; none for the sandbox's own bound (2 GiB).
  std::optional<std::uint64_t> memory;
  // Bytes any one file the command writes may hold, in every mode; none for no bound. A command
  // that meets it ends with a line of standard error that names it.
  std::optional<std::uint64_t> file_size;
  // Paths the command names, as the human was shown them before approving it or as they were
  // resolved just before a rule lets it run: an unconfined run sees them at their real places and
  // writable where they lie in a home folder or a temporary folder (a missing one's folder in its
  // place, but in a home folder, where an approved run is given the one name to make of it and never
  // its folder: `View::made`), but never a secret path, a start file (read-only), a home folder, a
  // program folder of the search path or a folder that holds any of them (`sandbox::view`);
  // elsewhere, where the run's root would not show them, writable for an approved run and read-only
  // (never a socket) for a rule run.
  std::vector<std::filesystem::path> named;
  // The human approved the command: an unconfined run may write the cache folders of the package
  // managers it runs (`manager_caches`) and the `installs` folders, each made first when missing;
  // of the folders the person's shells look for programs in (`person_search_folders`), it writes
  // only `programs`.
  bool approved = false;
  // Folders the approved command installs into for the user, as its petition named them.
  std::vector<std::filesystem::path> installs;
  // Paths an approved run is shown besides those it names, read-only: those the sandbox refused it
  // before, which its card says it also sees.
  std::vector<std::filesystem::path> seen;
  // The folders the person allowed the agent's runs in (its folder rules): the mounts of the runs
  // there are kept for as long as the rules stand (`allowed_folder_kept`); an approved run's folders
  // that lie in one are served to it as to the agent's own runs there (`HomeRules`), with what its
  // card names added: the `named` paths that lie in them, and their repositories where `repository`.
  std::vector<std::filesystem::path> allowed;
  // The approved command's card says it writes the repository of the allowed folder it works in.
  bool repository = false;
  // The folders of the person's search path (`person_search_folders`) that the approved command's
  // card says it puts programs in: no other such folder is written, made or given a program by it.
  std::vector<std::filesystem::path> programs;
  // A standing rule let the command through, not the human. Such a run, like every confined one, is
  // served the folders of the homes it is given through this program's own file system, which keeps
  // the homes' machinery from it as it reaches for it (`HomeRules`).
  bool by_rule = false;
  // The device the run's network is made through, unless the sandbox's own (/dev/net/tun): a test
  // names one this account cannot open.
  std::optional<std::filesystem::path> tun;
  // The view `open_to_rules` judged an unconfined run by just before: taken as it is where it was
  // made for this run's folder (as given), `named` paths and search path, and the run did not have
  // to make the desktop folder first; made again otherwise.
  std::optional<JudgedView> judged;
};

// The environment of a confined command: PATH (the person's login shell's, `person_shell`, then the
// system's folders it lacks), HOME (the folder), TMPDIR (its ".tmp"), LANG (the person's), and the
// variables that tell the person's toolchains where their trees are (RUSTUP_HOME, PYENV_ROOT, ...)
// where the run is given those trees.
std::vector<std::pair<std::string, std::string>> confined_env(const std::filesystem::path& folder);
// The environment of an unconfined command: the few harmless variables of the engine's own
// (never its keys or codes, nor the way to a key agent).
std::vector<std::pair<std::string, std::string>> plain_env();
// The search path of an unconfined command: `plain_env`'s PATH.
std::string search_path();

// Runs `command` with "/bin/sh -c" in `folder` and waits for it.
// - mode "off": a plain child process;
// - any other mode: bubblewrap over a root built of what programs need, never the machine's whole:
//   the system's trees read-only (/usr with the links into it, /etc without its secrets, /sys, the
//   program folders of the search path), its own /proc with the kernel's settings read-only, a
//   minimal /dev, its own empty /tmp, /var/tmp, /dev/shm, /run and /run/user/<uid> (the name
//   resolver's settings bound back), its own network and PID namespaces, no capabilities, the
//   network through slirp4netns when `net` and then never an address of this machine; the homes,
//   /var, /srv, /opt, /mnt, /media and every other mount are not there, but for:
//   - `unconfined` (an approved or rule-allowed run): what `sandbox::view` shows of the homes and the
//     temporary folders (the working folder, the `named` paths, the program folders of its search
//     path that lie in a home folder and the trees their programs run from, read-only; the desktop
//     folder made first when missing), and the `named` paths outside them at their real places:
//     writable for an approved run, read-only for a rule run and never a socket nor a folder
//     holding one;
//   - "seatbelt" otherwise: only `folder`, writable, and the person's toolchains read-only
//     (`person_toolchains`: the folders of the person's search path in a home and the trees their
//     programs run from), but one that is, holds or lies in `folder` or the data home;
//   - any other mode: as `unconfined` but with the cleared environment.
// An approved run's folders that lie in a folder the person allowed (`RunOptions::allowed`) are served
// to it the same way, with what its card named added (`Approval`), through the folder's kept or prepared
// mount where there is one.
// A confined or rule-allowed run (not an approved one) is served the folders of the homes it is given
// through this program's own file system (`platform::ServedFolder`), which decides each of its calls
// there as it makes it, on the real entry (`HomeRules`): the hidden entries and launchers are not
// there for it, nor made, changed or removed by it, but for the folder's own repository (read-only),
// the hidden entries it tracks and a few a project's ordinary work writes; what was refused is said
// (`Output::refused_home`: the index refresh git makes only where it can is left unsaid), and an entry
// it looked for and was not shown is said in standard error where its words name it. A home
// folder a run names itself is listed, read-only, without its machinery. Nothing of a home is touched
// after a run. Where the account cannot mount the file system, such a run fails to start, saying why.
// A confined command is held to 256 processes and to its memory bound; one that meets a bound ends
// with a line of standard error that names it, as does an unconfined one whose write into a home
// folder the view refused (`why_refused`). Where this machine lets the account make no network for
// its commands, a run given the network runs without one; if it fails for want of one (its words
// say a name or an address could not be reached), its standard error ends with a line that says so.
// Fails with the operating system's error when it cannot start, with "the sandbox could not
// start: ..." when bubblewrap cannot, and with an error when the deadline passes or the run is
// stopped; the command and everything it started are then killed.
Output run(std::string_view mode, std::string_view command, const std::filesystem::path& folder, bool net,
           bool unconfined, const RunOptions& options = {});

}  // namespace tolvet::sandbox
