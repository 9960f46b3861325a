#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What a command run with the file system as it is (an approved one, one a rule lets through)
// sees of the person's home folders: nothing but what the run needs. Each home folder and the data
// home are hidden; the working folder, the paths the command names and the program folders of its
// search path are bound back at their real places. The secret paths stay hidden wherever they lie.
namespace tolvet::sandbox {

struct Resolution;

struct View {
  // The home folders, the secret paths (`secret_paths`: the data home, the session's runtime
  // folder, the key agents' sockets among them).
  std::vector<std::filesystem::path> hidden;
  // Writable: the working folder, and each named path that is there in a home folder or a temporary
  // folder (in a temporary folder a missing one's folder) and is, holds or lies in no secret path,
  // start file, home folder, temporary folder nor program tree of the search path; in a temporary
  // folder, never a socket nor a folder holding one.
  std::vector<std::filesystem::path> writable;
  // Read-only: the program trees of the search path (`program_trees`), a named start file, and a
  // working folder that holds a home folder or a start file.
  std::vector<std::filesystem::path> shown;
  // The names an approved run may make, at their real places: of each named path of a home folder
  // that is not there, the first part that is missing, in the nearest of its folders that is there
  // (the path itself where its folder is there), outside the working folder; none that is, holds or
  // lies in a secret path, a start file or a program tree. The run gets that name alone, not its
  // folder: through a staging folder in place of the folder (`Staging`), from which what it made at
  // the name is put in the person's folder after it ends. A rule run never makes one.
  std::vector<std::filesystem::path> made;
  // The home folders named themselves, at their real places: listed read-only without their
  // machinery (served through `HomeRules`).
  std::vector<std::filesystem::path> listed;
  // Of `made`, those where a folder may be made, with what it holds, as well as a file: all but a
  // named path itself at the top of a home folder, where only a file is made.
  std::vector<std::filesystem::path> trees;
  // The named paths each of `made` was taken for (the name itself, or a path below it), at the
  // name's real place: only these come back of what an approved run made there.
  std::vector<std::filesystem::path> named_new;
  // The folders, at their real places, of the named paths not there below the top of a home folder
  // whose folder is there, as `writable` would take them: a run the human did not approve (a rule's)
  // is given them writable in place of `made`, and a rule stands for them as for `writable`.
  std::vector<std::filesystem::path> folders_of_new;
};

// The folders of `search_path` (a PATH value) that lie in a home folder, at their real places, and
// the folders their programs need to run, read-only: a version manager's or a conda install's whole
// tree (~/.pyenv for ~/.pyenv/shims, ~/miniconda3 for ~/miniconda3/bin), the prefix of any other
// "bin" folder deeper than the top of the home (~/tools/node for ~/tools/node/bin), the libraries
// beside ~/.local/bin (~/.local/lib) and rustup's toolchains beside ~/.cargo/bin. Those that exist,
// each once, none that is or holds a home folder; no program folder that holds a socket, nor such a
// prefix (~/srv/app/bin alone, where ~/srv/app/run holds one).
std::vector<std::filesystem::path> program_trees(std::string_view search_path);

// The view of a run in `folder` naming `named` (each absolute, as the command's resolution gives
// them) with `search_path` as its PATH.
View view(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& named,
          std::string_view search_path);

// A view with what it was made of, so that the run that follows its judging takes it rather than
// making it again (`RunOptions::judged`).
struct JudgedView {
  std::filesystem::path folder;
  std::vector<std::filesystem::path> named;
  std::string search_path;
  View view;
};

// Whether a command a rule lets through could do what its approval does: it runs no package manager
// (whose folders open for approved runs alone) and each path it names that lies in a home folder is
// open to it as `view` shows it (writable), none a secret path, a start file, a program tree or new
// at the top of a home folder. Never one that reaches a hidden entry or a launcher of a home folder
// (nor spells one after a `cd`, nor makes one by the names cp gives what it copies), nor one that
// writes outside the home folders, its own temporary folders and the folder it works in. Both the
// offer of a rule and the rule run ask it. With `judged`, the view it judged by is put there.
bool open_to_rules(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& named,
                   std::string_view command, std::string_view search_path,
                   std::optional<JudgedView>* judged = nullptr);

// Those of `paths` (absolute) that the approval of a command the sandbox refused them, paths its
// words do not name but its run reached for, opens to the approved run as named paths, in their
// order: never a secret path or one that holds one, the root, a home folder or a temporary folder or
// what holds one, a hidden entry or a launcher of a home folder or what lies in one
// (`lies_in_machinery`), nor a folder of a home that holds one (or more entries than are looked
// through for them): the home's machinery reaches an approved run only where the command's own words
// name it. Each as it reads and where it leads.
std::vector<std::filesystem::path> approval_opens(const std::vector<std::filesystem::path>& paths);

// What a refused run reached for besides the paths its command names (of `unseen`, `not_named`):
// those its approval opens (`approval_opens`) are added to `r` as named paths (`add_paths`); the
// rest stay hidden from it once approved.
struct Reached {
  std::vector<std::filesystem::path> all;     // every such path, in order
  std::vector<std::filesystem::path> added;   // those added to `r`
  std::vector<std::filesystem::path> hidden;  // the others
};
Reached add_reached(Resolution& r, const std::vector<std::filesystem::path>& unseen);

// The folders the person's shells look for programs in, at their real places where they exist: each
// folder of `search_path` (the program's own PATH) and of the login shell's (`person_shell`), ~/bin and ~/.local/bin of each home folder
// (which Debian's ~/.profile puts first on the login PATH once they exist, made or not), and each
// home folder's folder that a PATH line of the person's start files names (~/.profile, ~/.bashrc,
// ~/.bash_aliases, ~/.cargo/env, ~/.zshrc and the like, read up to a bound). An approval never puts
// a program in one unless its card says so.
std::vector<std::filesystem::path> person_search_folders(std::string_view search_path);

// Whether `p` is any of `v`, holds one or lies in one.
bool touches(const std::filesystem::path& p, const std::vector<std::filesystem::path>& v);

// The temporary folders a run gets its own of: /tmp, /var/tmp and /dev/shm.
const std::vector<std::filesystem::path>& temporary_folders();

}  // namespace tolvet::sandbox
