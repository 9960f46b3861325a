#pragma once

// What the coding-agent runners' tests share around the fake program: their home (a run of the
// runner with its drafts kept, its failure's text), a time limit that passes once the program is
// busy, one that passes once it has started a grandchild, and an agent's notes tool reached
// through the hub's endpoint.

#include "agents_home.hpp"
#include "error_of.hpp"
#include "fake_cli.hpp"
#include "temp_home.hpp"

#include "cli/claude.hpp"
#include "cli/hub.hpp"
#include "cli/limit.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace tolvet::testing {

// An engine home for the tests of one runner (`run`: claude_code::run, codex::run, ...), with two
// temporary folders of its own.
template <auto run>
class CliRunnerTest : public AgentsHomeTest {
 protected:
  // A run of `model` with the system prompt "You are the helper.", a turn token of 32 `token`
  // characters and port 4321, in `folder`; each draft it streams is kept in `drafts`.
  claude_code::Run run_of(const std::string& model, char token, const std::filesystem::path& folder,
                          const std::string& prompt) {
    claude_code::Run r;
    r.model = model;
    r.system = "You are the helper.";
    r.prompt = prompt;
    r.token = Secret(std::string(32, token));
    r.port = 4321;
    r.folder = folder;
    r.stream = [this](const std::string& draft) { drafts.push_back(draft); };
    return r;
  }
  // The text of the error the run fails with, "(no error)" when it answers.
  std::string failure(const claude_code::Run& r) {
    return error_of([&] { run(r); });
  }

  TempDir tmp_, work_;
  std::vector<std::string> drafts;
};

// A run's time limit that passes as soon as `busy` is set, or not at all when the run is stopped
// first; every limit asked for is kept in `limits`.
struct LimitPassingWhenBusy {
  std::vector<std::chrono::milliseconds> limits;
  std::atomic<bool> busy{false};

  claude_code::Waiter waiter() {
    return [this](std::chrono::milliseconds limit, std::stop_token stop) {
      limits.push_back(limit);
      while (!busy && !stop.stop_requested()) std::this_thread::yield();
      return busy.load();
    };
  }
};

// A short limit (a status or help probe) that passes once the fake program has started its
// grandchild; every limit asked for is kept in `limits`.
inline claude_code::Waiter passes_once_grandchild_started(const FakeCli& fake,
                                                          std::vector<std::chrono::milliseconds>& limits) {
  return [&fake, &limits](std::chrono::milliseconds limit, std::stop_token) {
    limits.push_back(limit);
    while (!std::filesystem::exists(fake.folder() / "grandchild.pid")) std::this_thread::yield();
    return true;
  };
}

// The scenario step that calls the agent's notes_write tool through the endpoint with `body`,
// saving the answer beside the program as "call.json".
inline nlohmann::json notes_write_call(const std::string& body) {
  nlohmann::json call = step("mcp", "tools/call");
  call["params"] = nlohmann::json{{"name", "notes_write"}, {"arguments", {{"body", body}}}};
  call["save"] = "call";
  return call;
}

// Admits `agent` (with its notes tool) to the engine's hub for one turn and points `run` at the
// endpoint with the turn's pass; the pass must outlive the run.
inline claude_code::Pass admit_to_endpoint(Tolvet& engine, const AgentRow& agent, claude_code::Run& run) {
  auto hub = claude_code::hub_of(engine);
  claude_code::Turn turn;
  turn.agent_id = agent.id;
  turn.session_id = engine.db()->current_session(agent.id);
  turn.tools = {"notes"};
  claude_code::Pass pass = hub->admit(turn);
  run.token = pass.token();
  run.port = hub->port(engine);
  return pass;
}

}  // namespace tolvet::testing
