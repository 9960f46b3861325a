#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

// What the person's own shells give the programs they start: the search path and the language a
// terminal of theirs has, with what the installers of their toolchains wrote into the start files
// (rustup's `. "$HOME/.cargo/env"`, pyenv's `eval "$(pyenv init -)"`, PNPM_HOME, BUN_INSTALL, a PATH
// line in ~/.bash_aliases).
namespace tolvet::sandbox {

struct PersonShell {
  // The search path as the login shell ends with it; empty where the shell could not be asked.
  std::string search_path;
  // The language as the login shell ends with it, else this session's (LANG); may be empty.
  std::string lang;
  // The variables the shell sets that tell a toolchain's programs where its tree is (RUSTUP_HOME,
  // PYENV_ROOT, NVM_DIR, ...), each an absolute path, in a fixed order.
  std::vector<std::pair<std::string, std::string>> toolchain_env;
};

// Asked of the person's login shell itself ($SHELL, else the account's: bash, zsh, dash, ksh, sh or
// fish) started as a terminal starts it, login and interactive, in the first home folder, with a
// clean environment (HOME, USER, LOGNAME, SHELL, TERM=dumb and the system's own PATH: nothing of
// this program's), no terminal (a session of its own, standard input the null device) and five
// seconds at most. Asked once, and again only when the shell, the home or one of the start files it
// reads (`kShellStartFiles` in the home, the system's /etc/profile and the like) changes: known
// until then, a failure too.
PersonShell person_shell();

// The folders of the person's search path that lie in a home folder, and the trees their programs
// run from (`program_trees`), at their real places, as the last `person_shell` found them (never
// asking the shell itself): what confined runs are given of the home read-only, in the person's
// order. None where the shell could not be asked.
std::vector<std::filesystem::path> person_toolchains();

// The start files of a home whose change makes `person_shell` ask again.
inline constexpr const char* kShellStartFiles[] = {
    ".profile",   ".bash_profile", ".bash_login", ".bashrc",    ".bash_aliases", ".zshenv",
    ".zprofile",  ".zshrc",        ".zlogin",     ".cargo/env", ".config/fish/config.fish",
    ".config/fish/conf.d", ".pam_environment"};

}  // namespace tolvet::sandbox
