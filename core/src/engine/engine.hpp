#pragma once

// The engine handle `Tolvet`: one per data home, shared by the window, the bridge and the agents'
// threads. Start-up takes the instance lock, applies a staged restore, reads the settings and opens
// the database (recovering a damaged file), removes what killed runs left staged or mounted, and
// notes once where the folder earlier versions kept from runs is, never touching it. The handle
// holds the per-agent queues and turn loop, the human's messages and petitions, the events, STOP
// ALL and the saves; each of those has its own file in this folder.

#include "backup/backup.hpp"
#include "base/disk.hpp"
#include "store/db.hpp"
#include "base/paths.hpp"
#include "providers/chat_types.hpp"
#include "store/records.hpp"
#include "base/secret.hpp"
#include "settings/settings.hpp"
#include "engine/envelope.hpp"
#include "engine/events.hpp"
#include "engine/queue_types.hpp"
#include "engine/village_reads.hpp"
#include "desktop/file_chooser.hpp"
#include "desktop/opener.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvet {

namespace http {
class Client;
}
class Tolvet;

// How a turn ended: the answer text, a failure with its error, or paused (the day's allowance ran
// out during the turn).
struct TurnResult {
  enum class Kind { answer, failure, paused };
  Kind kind = Kind::answer;
  std::string text;            // the answer
  std::optional<Error> error;  // the failure
  static TurnResult answered(std::string t) { return {Kind::answer, std::move(t), std::nullopt}; }
  static TurnResult failed(Error e) { return {Kind::failure, {}, std::move(e)}; }
  static TurnResult paused() { return {Kind::paused, {}, std::nullopt}; }
};

// What a connector's service answered a read, as the connector tools show it to the model.
struct ConnectorReply {
  std::string text;
  bool is_error = false;
  // A response came back from the service (whatever its status): the turn has read from it.
  bool received = false;
};

// A connector write ready to be shown to the human: the action's summary, the request
// ({"method", "path", "body"}) and the full address it goes to.
struct PlannedWrite {
  std::string summary;
  Json request;
  std::string url;
};

// Neighbours of the engine that live in other modules. Each has a default that does what the
// program does without that neighbour; the modules (and tests) put their own in.
struct EngineHooks {
  // Applies a staged restore; true when one was applied.
  std::function<bool(const Paths&)> apply_staged_restore = [](const Paths& p) {
    return backup::apply_staged_restore(p);
  };
  // Replaces a damaged database from the newest sound daily copy; the copy's name, or nothing when
  // there was none to use.
  std::function<std::optional<std::string>(const Paths&)> recover_damaged_db = [](const Paths& p) {
    return backup::recover_damaged_db(p);
  };
  // Crash clean-up of the work ledger at start-up (close interrupted turns, settle coins, expire
  // grants), with the new boot id. Each step's error is ignored; a step that fails is tried again
  // at the next start.
  std::function<void(Db&, const std::string&)> crash_cleanup = [](Db& db, const std::string& boot) {
    try {
      db.close_interrupted(boot);
    } catch (const std::exception&) {
    }
    try {
      db.coins_settle_due();
    } catch (const std::exception&) {
    }
    try {
      db.grants_expire(boot);
    } catch (const std::exception&) {
    }
  };
  // Moves connector logins kept in plain files into the keyring; the number moved.
  std::function<int(const Paths&)> migrate_vault;
  // Which coding-agent programs are usable, for choosing the first settlement's models.
  std::function<bool()> claude_available = [] { return false; };
  std::function<bool()> codex_ready = [] { return false; };
  std::function<bool()> gemini_ready = [] { return false; };
  // Whether the local Ollama at the settings' address has the model (`providers::ollama_lists`).
  std::function<bool(const Settings&, std::string_view model)> ollama_lists;
  // Whether a model id can be used with the settings as they stand.
  std::function<bool(const Settings&, const std::string&)> configured;
  // The same judged from the last known programs and sign-ins, never starting a program or waiting
  // for one: the interface state asks it (default: `configured`).
  std::function<bool(const Settings&, const std::string&)> connected;
  // Moves agents off the rehearsal stand-in when a real model is available; the number moved.
  std::function<int(const Tolvet&)> leave_rehearsal = [](const Tolvet&) { return 0; };
  // Steps the clock runs on its ticks after the budget-day roll-over (usage ping, cloud backup).
  std::function<void(const Tolvet&, std::uint64_t)> clock_steps = [](const Tolvet&, std::uint64_t) {};
  // Starts the tunnel of the phone address when a tunnel token is stored (at start-up and after a
  // registration); stops it (when the address is given up and at shutdown).
  std::function<void(const Tolvet&)> start_tunnel = [](const Tolvet&) {};
  std::function<void(const Tolvet&)> stop_tunnel = [](const Tolvet&) {};

  // The village's side of a turn: whether the agent's cottage is placed (default: its `placed`
  // column), the goods a finished turn earns, and the award for a prompt to the Mayor.
  std::function<bool(const Tolvet&, std::int64_t)> agent_placed;
  std::function<std::map<std::string, std::int64_t>(const Tolvet&, std::int64_t, std::optional<std::int64_t>, double)>
      reward_turn;
  std::function<void(const Tolvet&, std::int64_t)> award_for_prompt = [](const Tolvet&, std::int64_t) {};
  // Appends the text of attached files to a message (agent id, text, attachment ids).
  std::function<std::string(const Tolvet&, std::int64_t, const std::string&, const std::vector<std::int64_t>&)>
      with_attachments;
  // Tells paired phones about a new petition.
  std::function<void(const Tolvet&, const Petition&)> notify_phones = [](const Tolvet&, const Petition&) {};
  // How Web Push reaches browsers' push services: the addresses it may connect to (empty: public
  // addresses only) and the certificates it trusts in PEM (empty: the system's). Tests widen both
  // for their loopback push service.
  std::function<bool(const std::string&)> push_reachable;
  std::string push_ca_pem;
  // Whether the background service is installed and running (the diagnostics report them).
  std::function<bool()> service_installed;
  std::function<bool()> service_running;
  // Opens a file with the desktop's default application, or (`reveal`) shows it selected in the
  // file manager; the helper is started, not waited for. Tests record the calls instead.
  std::function<void(const std::filesystem::path&, bool reveal)> open_file =
      [](const std::filesystem::path& file, bool reveal) {
        if (reveal)
          platform::reveal_in_file_manager(file);
        else
          platform::open_with_default_app(file);
      };
  // Shows the desktop's file chooser and answers the chosen file, or nothing when the person
  // cancelled; throws std::runtime_error with one sentence when it cannot be shown. Tests pass a
  // fake chooser program.
  std::function<std::optional<std::filesystem::path>(const platform::FileChoice&)> choose_file =
      [](const platform::FileChoice& choice) { return platform::choose_file(choice); };
  // Opens a web address in the user's browser, without waiting (a sign-in's authorization page).
  // Tests record the addresses instead.
  std::function<void(const std::string&)> open_address = [](const std::string& address) {
    platform::open_address(address);
  };
  // The free and whole space of the disk holding a path, read while an agent's command runs to keep
  // the data home's reserve (tests stand in a disk of their own).
  std::function<std::optional<disk::Space>(const std::filesystem::path&)> disk_space =
      [](const std::filesystem::path& p) { return disk::space_of(p); };
  // Whether this account can serve a folder the person allowed to the runs in it; none for
  // `platform::can_serve`. Tests stand in an account that cannot.
  std::function<bool()> can_serve;
  // Replaces `Tolvet::run_turn` (a seam for tests that script the turn).
  std::function<TurnResult(const Tolvet&, std::int64_t, const MessageOrigin&, const std::string&,
                            const std::vector<std::int64_t>&, const std::optional<std::string>&, std::stop_token)>
      turn_runner;

  // The turn's neighbours. The model call (default: `providers::chat`); tests script the model here.
  std::function<providers::ChatResponse(const Settings&, const providers::ChatRequest&)> chat;
  // The model of the agent's current conversation (default: none).
  std::function<std::optional<std::string>(const Tolvet&, std::int64_t)> chat_model;
  // The decorated text with the context other projects share with the agent's project: agent,
  // session, text (default: the text unchanged).
  std::function<std::string(const Tolvet&, std::int64_t, std::int64_t, const std::string&)> with_shared_context;
  // The picture blocks of the attachments a human's message names: agent, text (default: none).
  std::function<std::vector<Block>(const Tolvet&, std::int64_t, const std::string&)> picture_blocks;
  // A turn through a coding-agent program: row with the turn's model, session, system prompt, text
  // with shared context, the session's tool families, chain, stop (default: the model is refused).
  std::function<TurnResult(const Tolvet&, const AgentRow&, std::int64_t, const std::string&, const std::string&,
                           const std::vector<std::string>&, const std::vector<std::int64_t>&, std::stop_token)>
      plan_turn;

  // The village world's side of the interface state (default: a village with nothing built).
  VillageReads village;
  // One configured connector as the interface shows it: name, base address (a `ConnectorView`
  // object). Without it the interface is sent no connectors.
  std::function<Json(const Tolvet&, const std::string&, const std::string&)> connector_view;

  // The village's and the conversations' side of the agents' tools. Each is left empty until the
  // module that owns it puts its own in; the tools then answer as the comments say.
  // Counts one crossing of the road between two settlements by a message (sender, receiver, text);
  // empty: nothing is counted.
  std::function<void(const Tolvet&, std::int64_t, std::int64_t, const std::string&)> cross_road;
  // Pins a plan to the Builder's board (settlement, kind, what, detail, note, planner) and answers
  // its number; a refusal is an `Error` whose message says why. Empty: every plan is refused.
  std::function<std::int64_t(const Tolvet&, std::int64_t, const std::string&, const std::string&, const Json&,
                             const std::string&, const std::string&)>
      plan_add;
  // Builds a catalogue thing from the settlement's stores (settlement, catalogue id); a refusal is
  // an `Error` whose message says why. Empty: nothing can be built.
  std::function<void(const Tolvet&, std::int64_t, const std::string&)> build;
  // Merges the absorbed agent into the kept one (kept id, absorbed id) and answers the kept agent's
  // row. Empty: merging is refused.
  std::function<AgentRow(const Tolvet&, std::int64_t, std::int64_t)> merge_agents;
  // Marks a new agent's cottage as waiting to be placed (default: its `placed` column set to 0).
  std::function<void(const Tolvet&, std::int64_t)> agent_needs_placing;
  // Whether the agent's current conversation is a temporary chat (default: the conversation's
  // `temporary` column; false when it cannot be told).
  std::function<bool(const Tolvet&, std::int64_t)> in_temporary_chat;
  // Stores the standing allow rules that a petition's suggestion describes in a project (project,
  // suggestion) and answers how many were new. Empty: an answer of "always" is refused.
  std::function<std::int64_t(const Tolvet&, std::int64_t, const Json&)> add_suggested;

  // The web tools' name resolver (host, port to addresses in text form; a failure throws `Error`
  // with the resolver's words) and the test of which addresses they may connect to. Empty: the
  // system's resolver, and public addresses only.
  std::function<std::vector<std::string>(const std::string&, std::uint16_t)> web_resolve;
  std::function<bool(const std::string&)> web_reachable;

  // The connectors' side of the connector tools. Each is empty until connectors are built; the
  // tools then answer that the connector can't be used yet.
  // Reads a path of a connector for the model (agent, name, base address, path, body): the login
  // added, the answer with the login hidden and shortened.
  std::function<ConnectorReply(const Tolvet&, const AgentRow&, const std::string&, const std::string&,
                               const std::string&, const std::optional<Json>&)>
      connector_read;
  // Builds the request of a write action (name, base address, action, parameters), or the refusal
  // for the model (an unknown action, no write access, parameters that don't fit).
  std::function<std::variant<PlannedWrite, std::string>(const Tolvet&, const std::string&, const std::string&,
                                                        const std::string&, const Json&)>
      connector_plan_write;
  // Sends an approved write (name, base address, request) with the connector's login for writing;
  // the status and the body with the login hidden. A refusal or a failure to send throws `Error`.
  std::function<std::pair<long, std::string>(const Tolvet&, const std::string&, const std::string&, const Json&)>
      connector_send;
};

struct EngineOptions {
  EngineHooks hooks;
  // The clock task's period; 20 seconds in the program.
  std::chrono::milliseconds clock_period{20000};
  bool start_clock = true;
  // How long `ask` waits for another agent's answer; 900 seconds in the program.
  std::chrono::milliseconds ask_wait{900000};
  // How long the message queue waits for one answer before it moves on; 1800 seconds in the program.
  std::chrono::milliseconds queue_wait{1800000};
  // How long a sign-in waits for the browser to come back; 300 seconds in the program.
  std::chrono::milliseconds sign_in_wait{300000};
};

// The entry of one running agent in the registry.
struct AgentHandle {
  std::string activity;
  std::shared_ptr<AgentQueue> queue;
  std::shared_ptr<std::stop_source> stop;
  AgentState state;
};

struct EngineState;

// The engine handle: cheap to copy, every copy shares one engine state.
class Tolvet {
 public:
  // Start-up: instance lock, staged restore, settings, database (with recovery of a damaged file),
  // crash clean-up, daily copy, vault migration, seeded texts, the first settlement, agent tasks,
  // budget check, clock.
  static Tolvet open(const Paths& paths, EngineOptions options = {});

  // Stops the clock and every agent task and waits for them. The process normally never calls it;
  // tests and an orderly exit do.
  void shutdown();

  // ---- State ----
  class DbGuard {
   public:
    DbGuard(std::mutex& mu, Db& db) : lock_(mu), db_(&db) {}
    Db* operator->() const { return db_; }
    Db& operator*() const { return *db_; }

   private:
    std::unique_lock<std::mutex> lock_;
    Db* db_;
  };
  // The one database connection, under its mutex. Never hold it across a network, model or process wait.
  DbGuard db() const;
  const Paths& paths() const;
  const std::string& boot_id() const;
  std::uint64_t epoch() const;
  std::stop_token token() const;
  const EngineHooks& hooks() const;
  std::chrono::milliseconds ask_wait() const;
  std::chrono::milliseconds queue_wait() const;
  std::chrono::milliseconds sign_in_wait() const;
  // The shared HTTP client (600 seconds per request unless a request sets its own).
  const http::Client& http() const;
  std::optional<std::pair<std::string, std::string>> broker();
  std::filesystem::path workspace(const AgentRow& agent) const;

  // ---- Events ----
  // Sends an event to every receiver; a chat event of a message the chat shows clipped
  // (`db::shown_clipped`) goes as its agent's session notice instead.
  void emit(Event e) const;
  EventChannel::Receiver subscribe() const;
  // Calls `wake` on the emitting thread after each later event (see `Broadcast::watch`).
  EventChannel::Watch watch_events(std::function<void()> wake) const;

  // ---- Settings and the current settlement ----
  Settings settings();
  // The same settings without a copy: the record in force now, never changed afterwards (a change of
  // the file or a save makes a new one). Re-read when the file changed, as `settings` does.
  std::shared_ptr<const Settings> shared_settings();
  Settings settings_fresh();
  void reload_settings();
  void save_settings(const Settings& s);
  std::int64_t current_tolvet();

  // ---- Agent registry ----
  void spawn_all();
  void spawn_agent(std::int64_t agent_id);
  void despawn_agent(std::int64_t agent_id);
  void despawn_all();
  std::int64_t create_agent(std::int64_t tolvet_id, std::string_view name, std::string_view role,
                            std::string_view prompt, const std::optional<std::string>& model,
                            const std::optional<std::vector<std::string>>& tools);
  void remove_agent(std::int64_t agent_id);
  Json removal_choices(std::int64_t agent_id);
  void remove_agent_keeping(std::int64_t agent_id, bool keep_notes, bool keep_files, bool keep_chats);
  Settings agent_settings(const Settings& s, const AgentRow& agent);
  void set_agent_key(std::int64_t agent_id, std::string_view provider, const std::optional<Secret>& key);
  std::optional<Secret> agent_key(std::int64_t agent_id, std::string_view provider);
  // Whether the agent has a running task, and its queue when it has.
  std::shared_ptr<AgentQueue> agent_queue(std::int64_t agent_id) const;
  std::optional<AgentHandle> agent_handle(std::int64_t agent_id) const;
  // Updates the registry entry's state and activity; false when the agent has no entry.
  bool set_registry_state(std::int64_t agent_id, AgentState state, std::string activity);
  std::vector<std::pair<std::int64_t, AgentHandle>> handles() const;

  // ---- Flags ----
  bool halted() const;
  void set_halted(bool v) const;
  bool stopped() const;
  void set_stopped(bool v) const;
  // Raises the STOP ALL epoch and replaces the stop token, cancelling the old one.
  std::uint64_t raise_epoch();

  // ---- Messages to agents ----
  // Puts an envelope on the agent's queue; one for an agent without a running task is dropped, its
  // sender told "that cottage is empty".
  void deliver(std::int64_t agent_id, Envelope e) const;
  // `deliver`, answering whether the envelope went onto a running agent's queue (the look-up and the
  // push are one step under the registry lock).
  bool try_deliver(std::int64_t agent_id, Envelope e) const;
  // The human's message from the interface: "@name" routing, else `to`, else the Mayor. Answers the
  // id of the agent that got it once the message is stored: as paused work while the wendle is
  // halted, else among the messages waiting for their agents (`inbox`). Refused, with nothing
  // stored, when the store fails (a full disk) or the sender already has as much waiting as it may.
  std::int64_t say_with(std::optional<std::int64_t> to, std::string_view text,
                        const std::vector<std::int64_t>& attachments);
  std::int64_t say(std::string_view text) { return say_with(std::nullopt, text, {}); }

  // ---- Agent loop and agent state ----
  void agent_loop(std::int64_t agent_id, AgentQueue& queue, std::stop_token stop);
  std::optional<std::pair<std::int64_t, std::int64_t>> begin_turn(std::int64_t agent_id, const MessageOrigin& origin,
                                                                  std::optional<std::int64_t> task,
                                                                  const std::vector<std::int64_t>& chain,
                                                                  const std::optional<std::string>& ask_hash = std::nullopt);
  // What ending a turn gave: the village's credit, and whether the turn earned coins.
  struct TurnEnd {
    double credit = 0;
    bool coins = false;
  };
  TurnEnd end_turn(std::int64_t agent_id, std::int64_t turn_id, int code, const std::optional<std::string>& reply);
  std::optional<std::pair<std::int64_t, std::int64_t>> current_turn(std::int64_t agent_id) const;
  std::optional<std::int64_t> current_task(std::int64_t agent_id) const;
  // The cancellation token of the agent's running turn; one that never fires when none runs.
  std::stop_token turn_token(std::int64_t agent_id) const;
  void set_state(std::int64_t agent_id, AgentState state, std::string activity);
  std::optional<std::pair<AgentState, std::string>> state_of(std::int64_t agent_id) const;
  AgentState rest_state(std::int64_t agent_id);
  std::uint64_t busy() const;
  bool is_out(std::int64_t agent_id) const;
  void close_dangling(std::int64_t agent_id, std::string_view text);
  // Whether the agent's cottage stands in the village (it can take messages).
  bool agent_placed(std::int64_t agent_id);
  // Marks the agent's cottage as not yet placed.
  void agent_needs_placing(std::int64_t agent_id) const;
  // Whether the agent's current conversation is a temporary chat; false when that cannot be told.
  bool in_temporary_chat(std::int64_t agent_id) const;
  // The project the agent works for: its running turn's task's, else its current chat's.
  std::int64_t agent_project(std::int64_t agent_id) const;
  // Makes two agents one: the absorbed agent's work goes to the kept one. The kept agent's row.
  AgentRow merge_agents(std::int64_t keep_id, std::int64_t absorb_id) const;

  // ---- Message queue ----
  // Queues the messages (blank ones are skipped) and starts the runner; the new items' ids.
  std::vector<std::int64_t> queue_add(const std::vector<NewQueueItem>& items);
  // Every open item and the ten newest finished ones: finished first, each group by position.
  std::vector<QueueItem> queue();
  // Changes the text of a waiting item and/or moves it.
  void queue_edit(std::int64_t id, const std::optional<std::string>& text, QueueMove move);
  void queue_cancel(std::int64_t id);
  // Starts the queue runner unless one is active.
  void queue_run();

  // ---- Turn of an API model ----
  // One turn of the agent on the message (defined with the turn runner). `stop` is the turn's
  // cancellation token: a cancelled turn ends as soon as it can.
  TurnResult run_turn(std::int64_t agent_id, const MessageOrigin& origin, const std::string& text,
                       const std::vector<std::int64_t>& chain, const std::optional<std::string>& errand_model,
                       std::stop_token stop);
  // The session's messages that have blocks, in order, as the agent's next model call sends them;
  // kept between calls, so a call reads only what was added since the agent's last one.
  std::vector<providers::ChatMsg> session_messages(std::int64_t agent_id, std::int64_t session);
  // The agent's system prompt as of now: who it is, how the settlement works, its workspace,
  // neighbours, other settlements and notes. Store and workspace errors pass up.
  std::string build_system(const AgentRow& agent);

  // ---- Stop and resume ----
  void stop_all();
  std::size_t stop_task(std::int64_t task_id);
  std::size_t resume_paused(bool all);
  // Delivers the messages accepted before the last close and not yet taken up, oldest first; those
  // whose agent is gone are dropped. Answers how many went onto a queue.
  std::size_t deliver_waiting();

  // ---- Spending and the daily budget ----
  std::pair<double, double> budget_now();
  std::string budget_line(std::int64_t agent_id);
  void record_spend_as(const AgentRow& agent, const std::string& model, const pricing::Usage& tokens,
                       std::optional<double> given_cost, std::uint64_t ms);
  std::optional<std::string> cheaper_model_ok(const std::string& own, const std::string& errand);
  std::optional<CallInfo> last_call() const;
  void milestone(std::int64_t agent_id, std::string_view label);
  void recheck_budget();
  void check_budget_on_start();
  void raise_today(double amount);
  void halt();
  void unhalt();
  // Shows a message that came while the allowance is spent in its chat, with a note that it waits
  // for the reset, or that it was not kept (`kept` false) and must be sent again.
  void note_while_halted(std::int64_t agent_id, const MessageOrigin& origin, const std::string& text, bool kept);

  // ---- Petitions ----
  // With `waiter`, a tool call's waiter for the answer is registered before any answer can be
  // taken, so an answer given at once still reaches the waiting call.
  Petition file_petition(std::int64_t tolvet_id, std::optional<std::int64_t> agent_id, std::string_view kind,
                         std::string_view ask, const Json& detail, std::shared_ptr<ReplySlot>* waiter = nullptr);
  void emit_petitions();
  // The waiter of a tool call that waits for the answer to a petition: registered by the tool,
  // taken (once) by the answer or by the tool when it stops waiting.
  std::shared_ptr<ReplySlot> add_petition_waiter(std::int64_t petition_id);
  std::shared_ptr<ReplySlot> take_petition_waiter(std::int64_t petition_id);
  // The human settles a petition: "approve", "deny", "reply" (with a text) or "always". Checks the
  // answer (none approves a command whose card offers no approval: it stays open), settles the
  // petition once, stores a standing rule for "always", carries out what it held and hands the agent
  // one text: to the tool call still waiting for it, else as a message.
  void answer(std::int64_t petition_id, std::string_view action, std::string_view reply);
  // Runs `work` on a thread of its own with its own handle (an authorized write's approval, which
  // the turn that asked does not wait for); `shutdown` waits for it.
  void background(std::function<void(Tolvet)> work) const;
  // Stopped when shutdown begins: background work that waits long (a sign-in's browser) ends on it.
  std::stop_token closing() const;

  // ---- Live terminal ----
  // Starts a line for a command run for `agent` by `by` ("agent", "allowed", "approved", "you") in
  // `folder` (none: the agent's workspace), emits it and answers its id.
  std::uint64_t term_start(const AgentRow& agent, std::string_view by, std::string_view command,
                           std::string_view folder = {}) const;
  // Finishes the line (output cut to 12000 characters) and emits it; nothing when it is gone.
  void term_finish(std::uint64_t id, std::string_view output, std::optional<std::int32_t> code,
                   std::optional<std::string> note) const;
  std::vector<TermLine> term_lines() const;

  // ---- Backups ----
  // Writes an archive of the whole data home (workspaces too) to `destination`.
  BackupInfo export_backup(const std::filesystem::path& destination);
  BackupInfo export_backup_with(const std::filesystem::path& destination, bool workspaces);
  // Checks an archive and unpacks it as the restore the next start applies, after a safety archive
  // of the current state in backups/; answers the archive's manifest.
  BackupInfo stage_restore(const std::filesystem::path& archive);

  // Waits until the daily copy that start-up begins on a background thread is made or has failed.
  void wait_for_daily_copy() const;

  // ---- Saves and diagnostics ----
  std::string save(std::string_view name);
  void load(std::string_view name);
  std::string write_diagnostics();

  std::shared_ptr<EngineState> state() const { return s_; }

 private:
  // The village's pay for a finished turn, and the goods shown in the chat for the human's messages.
  void pay_village(std::int64_t agent_id, std::optional<std::int64_t> turn_id, double credit,
                   const MessageOrigin& origin);
  // Files the "fault" petition of a failed turn unless the same one is already open.
  void file_fault(std::int64_t agent_id, const std::string& error, const Envelope& env);

 public:

 private:
  explicit Tolvet(std::shared_ptr<EngineState> s) : s_(std::move(s)) {}
  void found_first_settlement();
  void start_daily_copy();
  void start_clock();
  std::shared_ptr<EngineState> s_;
};

// The seeded texts refreshed at every start: (old, new) pairs in order.
const std::vector<std::pair<std::string, std::string>>& seeded_text_updates();

}  // namespace tolvet
