#pragma once

// The Codex runner: one turn of an agent through OpenAI's `codex` program on the user's ChatGPT
// subscription, in the agent's private folder, with none of the program's own tools but the
// system's (the MCP server "wendle", its token in `WENDLE_MCP_TOKEN`), the prompt on standard
// input and its JSON event lines decoded. Also whether Codex is installed and signed in.

#include "cli/claude.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvet::codex {

using claude_code::Outcome;
using claude_code::Run;
using claude_code::Waiter;

// A turn may last this long; then the program is killed.
inline constexpr std::chrono::minutes kTurnLimit{30};
// The sign-in status command may take this long; then it counts as not signed in.
inline constexpr std::chrono::seconds kStatusLimit{6};
// A sign-in answer younger than this is answered again without asking the program.
inline constexpr std::chrono::seconds kRemembered{10};

// The text as a JSON string literal, which is also a TOML basic string.
std::string toml_str(std::string_view text);

// The program's arguments after its path; `instructions` is the path of the run's "system.md".
std::vector<std::string> args(const Run& run, const std::filesystem::path& instructions);

// The text of the latest agent message in one output line, or nothing.
std::optional<std::string> draft_line(std::string_view line);

// Decodes the program's JSON event lines, or fails with the sentence for the user.
Outcome parse(std::string_view out, std::string_view err);

// Runs one turn in `run.folder` (created when missing; "system.md" written there).
Outcome run(const Run& run);

// Whether the program is found ("codex", TOLVET_CODEX).
bool available();

// Whether `codex login status` says the program is signed in (within `kStatusLimit`). The answer is
// remembered for the whole process and reused while it is younger than `kRemembered`.
bool signed_in(const Waiter& wait = claude_code::wait_for);

// The program's sign-in file "auth.json" under `CODEX_HOME`, else under ".codex" in the home
// folder, when it exists as a file.
std::optional<std::filesystem::path> login_file();

}  // namespace tolvet::codex
