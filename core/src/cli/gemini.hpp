#pragma once

// The Gemini CLI runner: one turn of an agent through Google's `gemini` program on the user's
// Google sign-in or Gemini API key, in the agent's private folder, with none of the program's
// built-in tools but the system's (the MCP server "wendle" of its private settings document), the
// system prompt in a file, the program's own session resumed, and its output read as a stream of
// JSON events (or one JSON document when the program cannot stream). Also whether Gemini CLI is
// installed and signed in.

#include "base/json.hpp"
#include "cli/claude.hpp"
#include "pricing/pricing.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tolvet::gemini_cli {

using claude_code::Outcome;
using claude_code::Run;
using claude_code::Waiter;

// A turn may last this long; then the program is killed.
inline constexpr std::chrono::minutes kTurnLimit{30};
// The "--help" probe may take this long; then the program counts as one that cannot stream.
inline constexpr std::chrono::seconds kHelpLimit{20};

// Whether the program is found ("gemini", TOLVET_GEMINI).
bool available();

// Whether the program can run signed in: `GEMINI_API_KEY` is set (to anything, even empty), or
// ".gemini/oauth_creds.json" under the home folder is a file.
bool signed_in();

// The private settings document of a run: members sorted, the program's own tools all excluded,
// the one MCP server "wendle" at the endpoint with the turn's token.
Json settings(std::uint16_t port, const Secret& token);

// A fresh random (version 4) UUID in lowercase text form.
std::string new_session_id();

// Whether the program at `program` offers the "stream-json" output format, as its "--help" says
// within `kHelpLimit`. The answer (false too) is kept for the last program asked until the process
// ends.
bool streams(const std::filesystem::path& program, const Waiter& wait = claude_code::wait_for);

// The program's arguments after its path; `format` is "stream-json" or "json".
std::vector<std::string> args(const Run& run, const std::string& session_id, const std::string& format);

// Applies one output line to the draft (the assistant text since the last tool call); true when
// there is new text to show.
bool draft_line(std::string_view line, std::string& draft);

// Decodes the output of a "stream-json" run, or fails with the sentence for the user.
Outcome parse_stream(std::string_view out, std::string_view err);
// Decodes the output of a "json" run, or fails with the sentence for the user.
Outcome parse(std::string_view out, std::string_view err);

// The token counts of the program's "stats" value (cache writes are always 0).
pricing::Usage usage_of(const Json& stats);

// The error for a failure the program reported: its message and code (null when none).
Error failure(std::string_view message, const Json& code);

// Runs one turn in `run.folder` (".gemini/settings.json" and "system.md" written there).
Outcome run(const Run& run);

}  // namespace tolvet::gemini_cli
