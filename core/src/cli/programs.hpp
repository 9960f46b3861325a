#pragma once

// Finding a coding-agent program (Claude Code, Codex, Gemini CLI) and the search path and clean
// environment it runs with. They only read the process environment and the file system.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvet::claude_code {

using Env = std::vector<std::pair<std::string, std::string>>;

// The program file: the one `env_var` names when that is an existing file; else the first folder
// holding a file called `name` among the entries of PATH, then (when the home folder is known)
// each of `home_dirs` under it, ".local/bin", ".npm-global/bin", the "bin" folders under
// ".nvm/versions/node" in descending text order, then "/opt/homebrew/bin" and "/usr/local/bin".
std::optional<std::filesystem::path> find_cli(std::string_view name, std::string_view env_var,
                                              const std::vector<std::filesystem::path>& home_dirs);

// The model name a program is given: `model` without its provider's `prefix`, however many times
// it stands there ("chatgpt:chatgpt:gpt-x" gives "gpt-x").
std::string_view model_after(std::string_view model, std::string_view prefix);

// Whether Claude Code is found ("claude", TOLVET_CLAUDE, ".claude/local").
bool available();

// The search path for the program: its own folder, the entries of PATH, "/opt/homebrew/bin" and
// "/usr/local/bin", joined with colons. Fails when the program's folder holds a colon.
std::string path_for(const std::filesystem::path& program);

// The whole environment of a started program: PATH from `path_for`, then HOME, USER, LOGNAME,
// TMPDIR, LANG, LC_ALL, LC_CTYPE, SHELL and __CF_USER_TEXT_ENCODING, then the `extra` names, each
// copied from this process's environment only when set. Nothing else of ours is passed on.
Env clean_env(const std::filesystem::path& program, const std::vector<std::string>& extra = {});

}  // namespace tolvet::claude_code
