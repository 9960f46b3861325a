/*
 * Gives each agent one turn at a time to run a command, under a single mutex for the whole table.
 * A caller gets a Slot, runs its command under the slot's token, and the slot's destructor gives
 * the turn back and wakes the waiters. A caller counts itself in `waiting` before it can let go of
 * the lock, which keeps the table entry, and so its reference to it, alive. An approved caller
 * also raises `approvals_waiting`, which holds back the agent's own commands until it has had its
 * turn.
 */
#include "engine/commands.hpp"

#include "base/error.hpp"
#include "engine/engine_state.hpp"

#include <atomic>
#include <utility>

namespace tolvet {

struct AgentCommands::Slot::Run {
  explicit Run(bool a) : approved(a) {}
  const bool approved;
  std::stop_source stop;
  std::atomic<bool> for_approved{false};
};

AgentCommands::Slot::Slot(AgentCommands& owner, std::int64_t agent, std::shared_ptr<Run> run, std::stop_token caller)
    : owner_(&owner), agent_(agent), run_(std::move(run)) {
  follow_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      std::move(caller), std::function<void()>([r = run_] { r->stop.request_stop(); }));
}

AgentCommands::Slot::Slot(Slot&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)), agent_(o.agent_), run_(std::move(o.run_)), follow_(std::move(o.follow_)) {}

AgentCommands::Slot::~Slot() {
  // Destroying the callback waits for one already running on another thread, so the caller's token
  // can't reach this run any more once the turn is given back.
  follow_.reset();
  if (owner_) owner_->release(agent_);
}

std::stop_token AgentCommands::Slot::token() const { return run_->stop.get_token(); }

bool AgentCommands::Slot::stopped_for_approved() const { return run_->for_approved.load(); }

AgentCommands::Slot AgentCommands::agent(std::int64_t agent_id, std::stop_token stop,
                                         const std::function<void()>& on_wait) {
  std::unique_lock lock(mu_);
  Agent& a = agents_[agent_id];
  ++a.waiting;
  auto free = [&] { return !a.running && a.approvals_waiting == 0; };
  if (!free() && on_wait) {
    lock.unlock();
    on_wait();
    lock.lock();
  }
  // The wait answers the predicate, not the stop: a free turn is taken even when `stop` has
  // already fired, and the new slot's token then starts out stopped.
  const bool ready = changed_.wait(lock, stop, free);
  --a.waiting;
  if (!ready) {
    forget_if_idle(agent_id);
    throw Error("the command was stopped");
  }
  a.running = std::make_shared<Slot::Run>(false);
  return Slot(*this, agent_id, a.running, std::move(stop));
}

AgentCommands::Slot AgentCommands::approved(std::int64_t agent_id, std::stop_token stop) {
  std::unique_lock lock(mu_);
  Agent& a = agents_[agent_id];
  ++a.waiting;
  ++a.approvals_waiting;
  // `own` is a copy, so the run outlives its slot if that is dropped while the lock is open.
  if (std::shared_ptr<Slot::Run> own = a.running; own && !own->approved) {
    own->for_approved = true;
    // Stopped outside the lock: the run's own handlers of the stop (which wake it to kill the
    // command's processes) run in this call.
    lock.unlock();
    own->stop.request_stop();
    lock.lock();
  }
  const bool free = changed_.wait(lock, stop, [&] { return !a.running; });
  --a.waiting;
  --a.approvals_waiting;
  if (!free) {
    forget_if_idle(agent_id);
    // The agent's commands that gave way to this one may go on.
    changed_.notify_all();
    throw Error("the command was stopped");
  }
  a.running = std::make_shared<Slot::Run>(true);
  return Slot(*this, agent_id, a.running, std::move(stop));
}

void AgentCommands::release(std::int64_t agent_id) {
  {
    std::lock_guard lock(mu_);
    auto it = agents_.find(agent_id);
    if (it == agents_.end()) return;
    it->second.running.reset();
    forget_if_idle(agent_id);
  }
  changed_.notify_all();
}

void AgentCommands::forget_if_idle(std::int64_t agent_id) {
  auto it = agents_.find(agent_id);
  if (it != agents_.end() && !it->second.running && it->second.waiting == 0) agents_.erase(it);
}

AgentCommands& agent_commands(const Tolvet& t) { return t.state()->commands; }

}  // namespace tolvet
