#pragma once

// The coding-agent turn: one agent turn through Claude Code, Codex or Gemini CLI on the user's own
// subscription instead of a provider's API. The frame checks the budget, resumes the program's
// own session for the chat, admits the turn to the hub (so the program reaches the agents' tools
// with the turn's token), relays the growing reply as "stream" events, and at the end stores the
// program's session id, records the spending and stores and announces the reply.

#include "engine/engine.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tolvet::claude_code {

// The key-value key of the program's session for a chat session: "cc:{session}" for Claude Code,
// "{provider}:{session}" for the others.
std::string session_key(std::string_view provider, std::int64_t session);

// The effort of the agent's turns: its own, else "medium" for the Mayor and "low" for the others.
std::string effort_for(const AgentRow& agent);

// The agent's private folder for a provider: "accounts/{provider}/{agent id}" in the data home.
std::filesystem::path private_folder(const std::filesystem::path& home, std::string_view provider,
                                     std::int64_t agent_id);

// Passes a program's drafts (each the whole reply so far) on: the first at once, then at most one
// per 100 ms, a newer draft replacing one held back; `close` sends the one still held back.
class DraftRelay {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::milliseconds kGap{100};

  DraftRelay(std::function<void(const std::string&)> send, Clock now);
  void draft(const std::string& text);
  void close();

 private:
  std::mutex mu_;
  std::function<void(const std::string&)> send_;
  Clock now_;
  std::optional<std::string> held_;
  std::chrono::steady_clock::time_point last_;
};

// One turn through the program of the agent's model (`agent.model`, the turn's model): `system`
// is the chat's frozen system prompt, `text` the message as decorated, `tools` the chat's frozen
// tool families, `chain` the asking agents. Answers the reply, `paused` when the day's budget was
// already spent (the settlement is halted and no program starts), or the failure. A stop kills the
// program; nothing is stored or recorded then.
TurnResult plan_turn(const Tolvet& engine, const AgentRow& agent, std::int64_t session, const std::string& system,
                     const std::string& text, const std::vector<std::string>& tools,
                     const std::vector<std::int64_t>& chain, std::stop_token stop);

}  // namespace tolvet::claude_code
