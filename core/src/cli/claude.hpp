#pragma once

// The Claude Code runner: one turn of an agent through the `claude` program, in the agent's
// workspace, with no tools but the system's own (reached through the local MCP endpoint with the
// turn's token), its reply streamed as drafts and its result line decoded.

#include "base/error.hpp"
#include "base/secret.hpp"
#include "cli/limit.hpp"
#include "pricing/claude_code_prices.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvet::claude_code {

// What the turn gives a program runner.
struct Run {
  std::string model;   // "claude-code:sonnet"
  std::string system;  // the conversation's system prompt
  std::string prompt;  // the message for the program
  Secret token;        // the turn's bearer token for the MCP endpoint
  std::uint16_t port = 0;
  std::filesystem::path folder;  // where the program runs
  std::optional<std::string> effort;
  std::optional<std::string> session;  // the program's session to resume
  // Receives the whole draft each time it changes.
  std::function<void(const std::string&)> stream;
  // Dropping the run: the program and everything it started are killed.
  std::stop_token stop;
  // Waits out a runner's time limit (Codex and Gemini CLI: 30 minutes); tests put in their own.
  Waiter wait = wait_for;
};

// What a runner answers.
struct Outcome {
  std::string text;
  std::string session_id;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read = 0;
  std::uint64_t cache_write = 0;
  double cost = 0;
  bool operator==(const Outcome&) const = default;
};

// The temporary MCP configuration file of one run; dropping it deletes the file.
class McpFile {
 public:
  // Writes the configuration owner-only as "wendle-mcp-{24 hex}.json" in `folder`.
  static McpFile write(const std::filesystem::path& folder, std::uint16_t port, const Secret& token);
  McpFile(McpFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  McpFile(const McpFile&) = delete;
  McpFile& operator=(const McpFile&) = delete;
  ~McpFile();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit McpFile(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

// The configuration's text: compact JSON, members in name order.
std::string mcp_config(std::uint16_t port, const Secret& token);

// The program's arguments after its path.
std::vector<std::string> arguments(const Run& run, const std::filesystem::path& config);

// Runs one turn. Fails with "Claude Code isn't installed (...)" when the program is not found,
// "running {path}" when it cannot start, or what `parse` fails with.
Outcome run(const Run& run);

// Applies one output line to the draft: a text delta is appended (true), a new message empties the
// draft (false), anything else changes nothing.
bool draft_line(std::string_view line, std::string& draft);

// Decodes the program's output from its last result line, or fails with the sentence for the user.
Outcome parse(std::string_view out, std::string_view err);

}  // namespace tolvet::claude_code
