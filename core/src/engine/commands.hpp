#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>

namespace tolvet {

class Tolvet;

// An agent's commands run one at a time: its confined runs, its rule runs and the commands the
// human approved for it. A command the human approved takes the agent's turn at once: the agent's
// own running command is stopped (an approved one is waited for), and none of the agent's starts
// until the approved one has ended, so that nothing of the agent changes the paths the approval
// looks at between that look and the run.
class AgentCommands {
 public:
  // Why an agent's command was stopped for an approved one.
  static constexpr std::string_view kStoppedForApproved =
      "the command was stopped so that a command the human approved could run alone";

  // The agent's turn to run one command, until it is dropped.
  class Slot {
   public:
    Slot(Slot&&) noexcept;
    Slot& operator=(Slot&&) = delete;
    ~Slot();
    // Stops the run: with the caller's token, and for an agent's own command when an approved
    // command of the agent comes.
    std::stop_token token() const;
    // Whether the run was stopped for an approved command.
    bool stopped_for_approved() const;

   private:
    friend class AgentCommands;
    struct Run;
    Slot(AgentCommands& owner, std::int64_t agent, std::shared_ptr<Run> run, std::stop_token caller);
    AgentCommands* owner_;
    std::int64_t agent_;
    std::shared_ptr<Run> run_;
    std::unique_ptr<std::stop_callback<std::function<void()>>> follow_;
  };

  // The turn of one of the agent's own commands: waits while another command of the agent runs or
  // an approved one waits to. `on_wait` is called once when it must wait. Throws "the command was
  // stopped" when `stop` fires first.
  Slot agent(std::int64_t agent_id, std::stop_token stop, const std::function<void()>& on_wait = {});
  // The turn of a command the human approved: stops the agent's own running command and waits for
  // it to end, or for an approved one to end. Throws "the command was stopped" when `stop` fires
  // first.
  Slot approved(std::int64_t agent_id, std::stop_token stop);

 private:
  struct Agent {
    std::shared_ptr<Slot::Run> running;
    // Callers waiting for the agent's turn, and how many of them are approved commands.
    std::size_t waiting = 0;
    std::size_t approvals_waiting = 0;
  };
  void release(std::int64_t agent_id);
  // Drops the agent's entry when nothing runs or waits; with `mu_` held.
  void forget_if_idle(std::int64_t agent_id);

  std::mutex mu_;
  std::condition_variable_any changed_;
  std::map<std::int64_t, Agent> agents_;
};

// The engine's turns of its agents' commands.
AgentCommands& agent_commands(const Tolvet& t);

}  // namespace tolvet
