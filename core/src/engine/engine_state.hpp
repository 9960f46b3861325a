#pragma once

#include "engine/commands.hpp"
#include "engine/engine.hpp"
#include "net/http_client.hpp"
#include "engine/instance_lock.hpp"
#include "engine/local_servers.hpp"
#include "engine/readers.hpp"
#include "engine/session_copy.hpp"
#include "engine/terminal.hpp"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace tolvet {

namespace claude_code {
class Hub;
}

// The one engine state behind every `Tolvet` copy.
struct EngineState {
  // Read-only connections open at most at once.
  static constexpr std::size_t kReaders = 4;

  Paths paths;
  EngineOptions options;

  mutable std::mutex db_mu;
  Db db;
  // Read-only connections for long reads, apart from `db` and its lock.
  Readers readers;
  // Requests of callers on this computer being answered, and remote callers waiting for them to end
  // before a long write (engine/local_first.hpp).
  struct LocalFirst {
    std::mutex mu;
    std::condition_variable ended;
    std::size_t turns = 0;
    std::size_t waiting = 0;
  } local_first;

  mutable std::shared_mutex settings_mu;
  Settings settings;
  // `settings` as one shared record, made at its first use after each change of `settings`.
  std::shared_ptr<const Settings> settings_shared;
  std::optional<std::filesystem::file_time_type> settings_time;

  // The events held for receivers that fall behind: the last 4096, within 16 MiB (or the newest
  // alone, when it is larger).
  static constexpr std::size_t kEventsHeld = 4096;
  static constexpr std::size_t kEventBytesHeld = std::size_t{16} << 20;
  EventChannel events{kEventsHeld, kEventBytesHeld, event_bytes};

  // Shared by every model, cloud and web call; each request may set its own time-out.
  http::Client http;

  mutable std::mutex agents_mu;
  std::map<std::int64_t, AgentHandle> agents;
  std::multimap<std::int64_t, std::jthread> agent_threads;  // by agent id; guarded by agents_mu
  // The queue whose task each agent has started (a task starts with its queue's first envelope);
  // guarded by agents_mu.
  std::map<std::int64_t, std::shared_ptr<AgentQueue>> started;

  mutable std::mutex stop_mu;
  std::stop_source stop;

  InstanceLock lock;
  std::string boot_id;

  std::atomic<std::uint64_t> epoch{0};
  std::atomic<bool> halted{false};
  std::atomic<bool> stopped{false};

  std::jthread clock;
  std::jthread rehearsal_switch;
  // The start-up's daily copy, made on a background thread: ready once it is made or has failed.
  std::shared_future<void> daily_copy;
  // Requested when shutdown begins, so long background waits end before they are joined.
  std::stop_source closing;
  // Work started with `Tolvet::background`, joined at shutdown.
  std::mutex background_mu;
  std::vector<std::jthread> background;
  // The message queue's runner: the flag is set while one is active.
  std::atomic<bool> queue_running{false};
  std::mutex queue_mu;  // guards queue_runner
  std::jthread queue_runner;

  // The work-ledger (task, turn) each agent is running now, and each running turn's token.
  mutable std::mutex turns_mu;
  std::map<std::int64_t, std::pair<std::int64_t, std::int64_t>> turns;
  mutable std::mutex turn_tokens_mu;
  std::map<std::int64_t, std::shared_ptr<std::stop_source>> turn_tokens;
  // The waiting copy of the message each agent's turn takes up, and whether the turn has freed it
  // (engine/waiting_copy.hpp); guarded by turns_mu.
  struct WaitingCopyOffer {
    std::int64_t inbox = 0;
    bool freed = false;
  };
  std::map<std::int64_t, WaitingCopyOffer> waiting_copies;

  // Each agent's session as its last model call read it (taken after the database lock).
  std::mutex session_copies_mu;
  std::map<std::int64_t, SessionCopy> session_copies;

  mutable std::mutex last_call_mu;
  std::optional<CallInfo> last_call;

  // The live terminal of recent shell commands (memory only).
  Terminal terminal;
  // Each agent's commands, run one at a time.
  AgentCommands commands;

  // Tool calls waiting for the human's answer to a petition.
  mutable std::mutex waiters_mu;
  std::map<std::int64_t, std::shared_ptr<ReplySlot>> petition_waiters;

  // The local servers' one Asio context, and the registry of running coding-agent turns with their
  // MCP endpoint (made by the first coding-agent turn).
  LocalServers local_servers;
  std::mutex turn_hub_mu;
  std::shared_ptr<claude_code::Hub> turn_hub;

  // Tells the interface when the last known programs or sign-ins change (settings/neighbours.hpp).
  // Last, so it is dropped first: no call reaches a state being taken apart.
  std::shared_ptr<void> neighbours_watch;

  EngineState(Paths p, EngineOptions o, Db d, InstanceLock l)
      : paths(std::move(p)),
        options(std::move(o)),
        db(std::move(d)),
        readers(paths.database, kReaders),
        lock(std::move(l)) {}

  // The last handle may be dropped on one of the engine's own threads; that thread cannot wait for
  // itself, so it is let go instead.
  ~EngineState() {
    auto let_go_of_self = [](std::jthread& t) {
      if (t.joinable() && t.get_id() == std::this_thread::get_id()) t.detach();
    };
    let_go_of_self(clock);
    let_go_of_self(rehearsal_switch);
    let_go_of_self(queue_runner);
    for (auto& [id, t] : agent_threads) let_go_of_self(t);
    for (auto& t : background) let_go_of_self(t);
  }
};

// Starts the task of the agent's registry entry `h`, which runs its loop over the entry's queue.
// Called with `s.agents_mu` held, once per entry, when its first envelope arrives.
void start_agent_task(const Tolvet& t, EngineState& s, std::int64_t agent_id, const AgentHandle& h);

// The settings file's modification time, or nothing when it cannot be read.
std::optional<std::filesystem::file_time_type> settings_mtime(const std::filesystem::path& file);

}  // namespace tolvet
