#pragma once

#include "base/error.hpp"
#include "store/records.hpp"
#include "store/block.hpp"
#include "store/budget_tally.hpp"
#include "store/chat_items.hpp"
#include "store/devices.hpp"
#include "store/spending.hpp"
#include "base/json.hpp"
#include "store/village_records.hpp"
#include "store/village_tables.hpp"
#include "store/work_records.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tolvet {

// The error a failed SQLite call produces: SQLite's message, with its extended result code as
// `Error::code()`.
Error sqlite_error(sqlite3* db, int rc);
// True when `e` (or a cause it wraps) is SQLite's damaged-file or not-a-database failure.
bool is_damaged_database(const Error& e);

class StmtCache;

// One prepared statement. Bind with `bind` (1-based) or `bind_all`, then `step` through the rows.
// A statement handed out by `Db::prepare` goes back to its connection's cache when dropped, reset
// and with its parameters cleared.
class Stmt {
 public:
  Stmt(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  Stmt(sqlite3* db, sqlite3_stmt* stmt, std::shared_ptr<StmtCache> cache, void* slot)
      : db_(db), stmt_(stmt), cache_(std::move(cache)), slot_(slot) {}
  Stmt(Stmt&& o) noexcept
      : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)), cache_(std::move(o.cache_)), slot_(o.slot_) {}
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  Stmt& bind(int i, std::nullptr_t);
  Stmt& bind(int i, int v) { return bind(i, static_cast<long long>(v)); }
  Stmt& bind(int i, unsigned v) { return bind(i, static_cast<long long>(v)); }
  Stmt& bind(int i, long v) { return bind(i, static_cast<long long>(v)); }
  Stmt& bind(int i, long long v);
  Stmt& bind(int i, unsigned long v) { return bind(i, static_cast<long long>(v)); }
  Stmt& bind(int i, unsigned long long v) { return bind(i, static_cast<long long>(v)); }
  Stmt& bind(int i, bool v) { return bind(i, static_cast<long long>(v ? 1 : 0)); }
  Stmt& bind(int i, double v);
  Stmt& bind(int i, std::string_view v);
  Stmt& bind(int i, const std::string& v) { return bind(i, std::string_view(v)); }
  Stmt& bind(int i, const char* v) { return bind(i, std::string_view(v)); }
  template <typename T>
  Stmt& bind(int i, const std::optional<T>& v) {
    return v ? bind(i, *v) : bind(i, nullptr);
  }
  template <typename... A>
  Stmt& bind_all(const A&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // Advances to the next row: true when there is one, false when done. Errors throw.
  bool step();
  // Runs the statement to its end, ignoring rows.
  void run();
  void reset();

  int columns() const;
  // The name of a result column, and its storage class in the current row (SQLITE_INTEGER,
  // SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB or SQLITE_NULL).
  std::string_view column_name(int col) const;
  int column_type(int col) const;
  bool is_null(int col) const;
  std::int64_t int64(int col) const;
  double real(int col) const;
  std::string text(int col) const;
  std::optional<std::int64_t> opt_int64(int col) const;
  std::optional<double> opt_real(int col) const;
  std::optional<std::string> opt_text(int col) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  std::shared_ptr<StmtCache> cache_;
  void* slot_ = nullptr;
};

class Db;

// A SAVEPOINT: everything between its start and `commit` happens entirely or not at all. Dropped
// without `commit` it rolls back. Savepoints nest.
class Tx {
 public:
  explicit Tx(Db& db);
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;
  ~Tx();
  void commit();
  // After a failed step of writes grouped only to share one commit: commits the steps before it, as
  // if each had been a transaction of its own. Never throws; a commit that fails (a full disk) drops
  // the steps and leaves the connection out of the transaction, so that later writes commit again.
  void keep_written() noexcept;

 private:
  // Rolls back to the savepoint and releases it; for the outermost one, ends the transaction.
  void drop() noexcept;

  Db& db_;
  std::string name_;
  bool open_ = true;
};

// Tells whether the messages of a connection's database may have changed other than by rows added
// at the end: equal marks mean no message row was changed or deleted through the connection, and no
// other connection wrote the file, in between. A connection opened anew never repeats an earlier
// one's mark.
struct MessagesMark {
  std::uint64_t connection = 0;
  std::uint64_t edits = 0;
  std::int64_t data_version = 0;
  bool operator==(const MessagesMark&) const = default;
};

// Tells whether anything in a connection's database may have changed: equal marks mean no row was
// inserted, changed or deleted through the connection and no other connection wrote the file in
// between. A connection opened anew never repeats an earlier one's mark.
struct WriteMark {
  std::uint64_t connection = 0;
  std::int64_t rows = 0;
  std::int64_t data_version = 0;
  bool operator==(const WriteMark&) const = default;
};

struct BudgetReading {
  double spent = 0;
  std::optional<std::string> raised;
  AgentSpend agent;
};

struct DayCounts {
  std::int64_t turns = 0;
  std::int64_t prompts = 0;
  std::int64_t calls = 0;
  std::int64_t tokens = 0;
  bool operator==(const DayCounts&) const = default;
};
// {"turns","prompts","calls","tokens"}, in that order for the ordered form.
void to_json(Json& j, const DayCounts& c);
void to_json(OJson& j, const DayCounts& c);

// The database handle: one SQLite connection. The engine keeps one behind one mutex; every method
// runs while the caller holds it.
class Db {
 public:
  // Opens (creating when missing) the database file, makes the pre-migration copy when one is due,
  // creates the schema and runs the migrations.
  static Db open(const std::filesystem::path& path);
  // A private in-memory database with the same schema and migrations.
  static Db open_memory();
  // A read-only connection of its own to an existing database file, schema and migrations left as
  // they are (for copies taken while the engine's connection writes). It never checkpoints.
  static Db open_reader(const std::filesystem::path& path);

  Db(Db&& o) noexcept;
  Db& operator=(Db&& o) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  sqlite3* raw() const { return db_; }

  // ---- Statements ----
  // A statement of one SQL text, prepared once per connection and kept for the next use of the
  // same text (a text in use is prepared afresh for a second user at the same time).
  Stmt prepare(std::string_view sql);
  // Runs one or more statements without parameters.
  void exec(std::string_view sql);
  // Runs one statement with parameters, ignoring its rows.
  template <typename... A>
  void run(std::string_view sql, const A&... args) {
    auto s = prepare(sql);
    s.bind_all(args...);
    s.run();
  }
  // The first column of the first row, or nothing when there is no row.
  template <typename T, typename... A>
  std::optional<T> one(std::string_view sql, const A&... args) {
    auto s = prepare(sql);
    s.bind_all(args...);
    if (!s.step() || s.is_null(0)) return std::nullopt;
    if constexpr (std::is_same_v<T, std::string>) return s.text(0);
    else if constexpr (std::is_floating_point_v<T>) return static_cast<T>(s.real(0));
    else return static_cast<T>(s.int64(0));
  }
  std::int64_t last_insert_id() const;
  int changes() const;
  Tx transaction() { return Tx(*this); }

  // ---- Copies ----
  // Writes a compacted copy of the whole database to `target`, replacing a file there only once the
  // new copy is complete.
  void save_to(const std::filesystem::path& target);
  // Makes today's daily copy beside `database` in "backups" when there is none, then keeps only the
  // newest `keep` daily copies. Answers the path of the copy it made.
  std::optional<std::filesystem::path> daily_backup(const std::filesystem::path& database, int keep);

  // ---- Key-value table, counters, day counts ----
  std::optional<std::string> kv_get(std::string_view key);
  void kv_set(std::string_view key, std::string_view value);
  void kv_del(std::string_view key);
  std::int64_t counter(std::string_view key);
  void counter_set(std::string_view key, std::int64_t value);
  DayCounts count_day(std::int64_t tolvet_id, std::string_view day,
                      const std::vector<std::pair<std::string, std::int64_t>>& adds);
  DayCounts day_counts(std::int64_t tolvet_id, std::string_view day);

  // ---- Settlements, agents, notes ----
  std::int64_t create_tolvet(std::string_view name, double x, double z);
  void rename_tolvet(std::int64_t id, std::string_view name);
  void set_tolvet_seed(std::int64_t id, std::int64_t seed);
  std::vector<TolvetRow> tolvets();
  // A new agent on the lowest free plot (the Mayor on plot 0). Fails, writing nothing, when a living
  // agent of the settlement already has the slug.
  std::int64_t create_agent(std::int64_t tolvet_id, std::string_view slug, std::string_view role,
                            std::string_view prompt, std::string_view model, const std::vector<std::string>& tools,
                            bool is_mayor);
  // The living agent a typed name means: blanks, leading "@" and case ignored; "place/slug" looks in
  // the settlement of that name instead. Nothing when there is none.
  std::optional<AgentRow> find_agent(std::int64_t tolvet_id, std::string_view name);
  // Any agent by id, removed ones too; "Query returned no rows" when there is none.
  AgentRow agent(std::int64_t id);
  // The settlement's living Mayor; "Query returned no rows" when there is none.
  AgentRow mayor(std::int64_t tolvet_id);
  // Living agents (or all) by settlement, then plot.
  std::vector<AgentRow> agents(bool all);
  // Writes role, prompt, model, temperature, effort and tools; nothing else.
  void update_agent(const AgentRow& a);
  // Writes only the columns `c` carries, in one statement, so a change made meanwhile to another
  // column is kept. "Query returned no rows" when no agent has the id.
  void update_agent_fields(std::int64_t id, const AgentChanges& c);
  void rename_agent(std::int64_t id, std::string_view slug);
  void set_merged(std::int64_t id, const std::vector<std::string>& merged);
  // Marks an agent removed, keeping its row; the Mayor is never removed here.
  void remove_agent(std::int64_t id);
  // Replaces roles and prompts equal to `old_text` (exactly) with `new_text`, in every settlement.
  void replace_agent_text(std::string_view old_text, std::string_view new_text);
  // An agent's private notes; empty when it has none.
  std::string notes(std::int64_t agent_id);
  void set_notes(std::int64_t agent_id, std::string_view body);

  // ---- Sessions, messages, kept history ----
  // Writes one message of a session (its blocks as compact JSON) and answers the stored row.
  MessageRow add_message(std::int64_t session_id, std::int64_t agent_id, std::string_view role,
                         std::string_view kind, const std::optional<std::string>& peer, std::string_view text,
                         const std::vector<Block>& blocks);
  // Every message of a session in id order.
  std::vector<MessageRow> messages(std::int64_t session_id);
  // The session's messages with an id above `after_id`, in id order.
  std::vector<MessageRow> messages_after(std::int64_t session_id, std::int64_t after_id);
  // See `MessagesMark`.
  MessagesMark messages_mark();
  // See `WriteMark`.
  WriteMark write_mark();
  // A page of a session: its newest `limit` messages with an id below `before_id` (below none: the
  // newest of all), in id order. Nothing for a limit below 1.
  std::vector<MessageRow> messages_before(std::int64_t session_id, std::optional<std::int64_t> before_id,
                                          std::int64_t limit);
  // The agent's open session (the newest when there are several), created when there is none.
  std::int64_t current_session(std::int64_t agent_id);
  // Ends the agent's open sessions, drops its sessions without messages, and removes conversations
  // whose session is gone with their attachment rows and files. Only files that really lie inside
  // the data home's "attachments" folder are deleted; other paths lose their row only.
  void end_session(std::int64_t agent_id);
  // The agent's ended sessions, newest first (at most 200), with a title and a message count. A
  // search text that is not blank keeps the sessions with a message whose text or block JSON holds
  // it (ASCII case ignored; "%", "_" and "\" match themselves).
  std::vector<SessionRow> archive(std::int64_t agent_id, std::string_view search);
  // What the agents kept from a source: {"agent_notes": [agent ids], "notes": [{"id", "title"}]}.
  // A read mark carries a source when the source is the whole mark, one of its entries (a mark may
  // be a JSON array of sources), or the source a "library note #N (...)" or "@slug (...)" mark was
  // carried from, at any depth. Names are compared exactly.
  Json kept_from(std::string_view source);
  // Deletes the notes and clears the agents' notes that `kept_from` lists, with their read marks;
  // answers how many notes and agents it cleared.
  std::int64_t purge_kept(std::string_view source);

  // ---- Petitions ----
  // Files an open petition; `detail` is stored as compact JSON.
  Petition petition_add(std::int64_t tolvet_id, std::optional<std::int64_t> agent_id, std::string_view kind,
                        std::string_view ask, const Json& detail);
  // One petition; "Query returned no rows" when there is none.
  Petition petition(std::int64_t id);
  // Every open petition of every settlement, oldest first.
  std::vector<Petition> petitions_open();
  std::int64_t open_petitions_for(std::int64_t agent_id);
  // Settles an open petition once: "petition {id} is not open" for a settled or unknown one.
  Petition petition_resolve(std::int64_t id, std::string_view status, const std::optional<std::string>& reply);

  // ---- Library ----
  std::int64_t library_add(std::int64_t tolvet_id, std::string_view title, std::string_view body,
                           std::string_view tags, std::string_view author);
  std::optional<LibraryNote> library_get(std::int64_t id);
  // Whether the settlement already has a note with the same title and body (compared by
  // `work::fingerprint`).
  bool library_has(std::int64_t tolvet_id, std::string_view title, std::string_view body);
  std::int64_t library_count(std::int64_t tolvet_id);
  // The settlement's notes best matching the query (full text, bm25), or its newest notes when the
  // query holds no word.
  std::vector<LibraryNote> library_search(std::int64_t tolvet_id, std::string_view query, std::int64_t limit);
  // Substring search over every chat message (system messages excepted) and every note: up to
  // `limit` message hits, newest first, then up to `limit` note hits, newest first. A blank query
  // answers [] without reading the database.
  std::vector<Json> search_all(std::string_view query, std::int64_t limit);

  // ---- Pricing and spending ----
  void record_call(std::int64_t agent_id, std::int64_t tolvet_id, std::string_view model, std::int64_t tokens_in,
                   std::int64_t tokens_out, std::int64_t ms, double cost);
  // The cost of every call recorded at or after `start` (a timestamp in the form of `db::now`).
  double spent_since(std::string_view start);
  // The agent's calls, tokens and cost of today's calendar date.
  AgentSpend agent_spend_today(std::int64_t agent_id);
  // What the budget checks read, in one statement over the calls dated `first_day` or later: the
  // cost of those made at or after `since` (seconds since the epoch, comparing instants), the
  // key-value text under `budget_key`, and with an agent that agent's calls, tokens and cost dated
  // `today` (all 0 without one).
  BudgetReading budget_reading(std::string_view first_day, std::int64_t since, std::string_view budget_key,
                               std::optional<std::int64_t> agent_id, std::string_view today);
  // Today's calls grouped by agent slug and model, the most expensive first.
  std::vector<LedgerRow> ledger_today();
  // Adds to the settlement's savings of today; an amount that is not above 0 (or NaN) does nothing.
  void record_saving(std::int64_t tolvet_id, double amount);
  // The goods earned in a session, in the order they were earned; unreadable rows are skipped.
  std::vector<Earning> earnings(std::int64_t session_id);
  // Records goods earned after the agent's latest message: the session and the chat item to show,
  // or nothing (writing nothing) when the goods are empty or the session has no message yet.
  std::optional<std::pair<std::int64_t, ChatItem>> earned_add(std::int64_t agent_id, const Goods& goods);

  // ---- Work ledger, coin awards, paused work, grants, projects, conversations ----
  // Tasks and turns. Missing rows read by `task_reference`, `turn`, `turn_settle` and
  // `petition_task` fail with "Query returned no rows".
  std::int64_t task_new(std::int64_t tolvet_id, std::optional<std::int64_t> conversation_id, std::int64_t agent_id,
                        work::TaskOrigin origin);
  // Ends a task with a status text; a missing task changes nothing.
  void task_finish(std::int64_t task_id, std::string_view status);
  // The model the task's savings are measured against, or nothing when it has none.
  std::optional<std::string> task_reference(std::int64_t task_id);
  std::int64_t turn_start(std::int64_t task_id, std::int64_t agent_id, std::optional<std::int64_t> parent_turn_id,
                          std::string_view boot);
  // Settles a turn and answers the credit increase over the earlier unfinished try of the same task
  // and agent that it takes over (never below 0). A done turn with a reply earns 1, or 0 when the
  // agent gave the same answer to the same ask for credit within the last 24 hours; a failed or
  // cancelled one earns a quarter per milestone above that try, up to 0.75 (or the try's credit).
  // One transaction.
  double turn_settle(std::int64_t turn_id, work::TurnOutcome outcome, const std::optional<std::string>& reply);
  work::Turn turn(std::int64_t turn_id);
  std::vector<work::Turn> turns_of_task(std::int64_t task_id);
  // How many done turns of the task and agent answered the same ask.
  std::int64_t repeats(std::int64_t task_id, std::int64_t agent_id, std::string_view ask_hash);
  void milestone_add(std::int64_t turn_id, std::string_view label);
  std::int64_t milestone_count(std::int64_t turn_id);
  // The task a petition was filed in, or nothing.
  std::optional<std::int64_t> petition_task(std::int64_t petition_id);
  // Start-up clean-up: settles the turns that runs other than `boot` left running as failed (their
  // credit paid once as hay under "turn:{id}:hay"), marks them "interrupted", and closes every
  // running task without a running turn as "interrupted". One transaction.
  void close_interrupted(std::string_view boot);

  // Coin awards. A done turn that cost less than its reference model earns 100 coins per dollar
  // saved: final at once when every cost was reported, otherwise pending for 24 hours. Coins are
  // paid once, under "coins:{award id}".
  // The new award of a turn, or nothing (writing nothing) when the turn earns none or has one.
  // One transaction. A missing turn fails with "Query returned no rows".
  std::optional<CoinAward> coins_for_turn(std::int64_t turn_id);
  // Makes a pending award final: records its saving and pays its coins, all in one transaction.
  // A final award is left as it is.
  void coin_finalize(std::int64_t award_id);
  // Finalizes every pending award whose `final_by` has come, each in its own transaction; the
  // number listed. The first failure ends the call.
  std::uint64_t coins_settle_due();
  // The settlement's pending awards, oldest first.
  std::vector<CoinAward> coins_pending(std::int64_t tolvet_id);
  // One award; "Query returned no rows" when there is none.
  CoinAward coin_award(std::int64_t award_id);

  // Paused work, kept until taken back. `origin` is the sender's origin key.
  void pause_work(std::int64_t agent_id, std::optional<std::int64_t> task_id, std::string_view origin,
                  std::string_view text, const std::vector<std::int64_t>& chain, bool resumes, std::string_view boot);
  // Removes and answers the paused work of run `boot` (or of every run when `all`), in id order.
  // One transaction: a failure takes and deletes nothing.
  std::vector<PausedWork> take_paused(std::string_view boot, bool all);
  // Every run's paused work, in id order.
  std::vector<PausedWork> paused();
  // The first `limit` items of every run's paused work, in id order, each text cut to its first
  // `chars` characters, with the size of the whole text.
  std::vector<PausedShown> paused_shown(std::int64_t chars, std::int64_t limit);
  // How many items of paused work there are, of every run.
  std::int64_t paused_count();
  // The bytes of text that paused work keeps from the sender `origin` (an origin key).
  std::int64_t paused_bytes_from(std::string_view origin);

  // Grants of a project for one run of the program.
  // Adds the grant unless the run already has it; true when added.
  bool grant_add(std::int64_t project_id, std::string_view kind, std::string_view value, std::string_view boot);
  // (kind, value) of the project's grants of run `boot`, in id order.
  std::vector<std::pair<std::string, std::string>> grants(std::int64_t project_id, std::string_view boot);
  // Removes the matching grant of every run.
  void grant_remove(std::int64_t project_id, std::string_view kind, std::string_view value);
  // Deletes the grants of every other run; how many were deleted.
  std::int64_t grants_expire(std::string_view boot);

  // Projects and conversations.
  // The settlement's open project with the smallest id, a new "General" one when it has none.
  std::int64_t general_project(std::int64_t tolvet_id);
  // The settlement's open projects, in id order.
  std::vector<work::Project> projects(std::int64_t tolvet_id);
  // "Query returned no rows" for a missing conversation or task.
  std::int64_t project_of_conversation(std::int64_t conversation_id);
  // The project of the task's conversation, or its settlement's General project without one.
  std::int64_t project_of_task(std::int64_t task_id);
  // The conversation of the agent's open session, creating the session and the conversation (in
  // the General project) when needed. "Query returned no rows" for a missing agent.
  std::int64_t current_conversation(std::int64_t agent_id);

  // ---- Village tables ----
  // The goods of a settlement with its planting counts and savings.
  Stock stock(std::int64_t tolvet_id);
  // Every stock row of a settlement, zero and negative amounts included.
  Goods stores(std::int64_t tolvet_id);
  // Adds a signed amount to one good (creating its row).
  void stock_add(std::int64_t tolvet_id, std::string_view resource, std::int64_t amount);
  // Pays every item or none: false, changing nothing, when any good is short. A good named more
  // than once is compared with the sum of its items.
  bool stock_pay(std::int64_t tolvet_id, const std::vector<std::pair<std::string, std::int64_t>>& items);
  std::int64_t building_level(std::int64_t tolvet_id, std::string_view kind);
  // Raises one kind of building by exactly one level.
  void building_raise(std::int64_t tolvet_id, std::string_view kind);
  std::vector<Built> built();
  void landmark_add(std::int64_t tolvet_id, std::string_view landmark, std::string_view resource,
                    std::int64_t amount);
  // The goods delivered toward a landmark (positive amounts only).
  Goods landmark_progress(std::int64_t tolvet_id, std::string_view landmark);
  void landmark_clear(std::int64_t tolvet_id, std::string_view landmark);
  // True when the find is new to the settlement; a known find keeps its first time.
  bool find_add(std::int64_t tolvet_id, std::string_view find);
  // The settlement's finds in the order they were made.
  std::vector<std::string> finds(std::int64_t tolvet_id);
  void planting_add(std::int64_t tolvet_id, std::string_view kind);
  std::int64_t planting_count(std::int64_t tolvet_id, std::string_view kind);
  std::vector<Planting> plantings();
  // Grows every crop of the settlement by `amount` units, each stopping at its ripe mark.
  void grow_crops(std::int64_t tolvet_id, std::int64_t amount);
  // Removes the ripe plantings of each crop: the crops that had any, with how many, in table order.
  std::vector<std::pair<village::Crop, std::int64_t>> harvest_ripe_crops(std::int64_t tolvet_id);
  // (day, data) of the newest `limit` days, newest first.
  std::vector<std::pair<std::string, std::string>> growth_history(std::int64_t tolvet_id, std::int64_t limit);
  // Stores a thing standing built at (x, z) turned `rot` (a cottage with its agent); the placement's id.
  std::int64_t placement_built(std::int64_t tolvet_id, std::string_view thing, std::optional<std::int64_t> agent_id,
                               double x, double z, double rot);

  // ---- Roads, routes, carts, trade escrow, receipts and pending trades ----
  // Pairs are kept as (smaller id, larger id) whichever order they are given in.
  std::vector<Road> roads();
  // (uses, level) of the road between two settlements, 0 for what is missing.
  std::pair<std::int64_t, std::int64_t> road_state(std::int64_t x, std::int64_t y);
  // Sets (replaces) the level of the road between two settlements.
  void set_road_level(std::int64_t x, std::int64_t y, std::int64_t level);
  // Counts one use of the route between two different agents; equal ids write nothing.
  void traffic_use(std::int64_t x, std::int64_t y);
  // The busiest routes first.
  std::vector<Route> routes(std::int64_t limit);
  // Moves every route of agent `from` onto agent `to`, adding uses; a route between the two ends.
  void move_routes(std::int64_t from, std::int64_t to);
  // A new cart on its way; answers its id.
  std::int64_t cart_add(std::int64_t from, std::int64_t to, std::string_view goods_json,
                        std::int64_t left_at, std::int64_t arrives_at);
  // Every cart not yet delivered, soonest arrival first.
  std::vector<Cart> carts();
  // Holds the goods of an offer (replacing an earlier hold of the same offer).
  void escrow_hold(std::int64_t offer_id, std::int64_t tolvet_id, const Goods& goods, const Goods& want);
  // Removes and answers the held entry of an offer; nothing when there is none, so an offer is
  // settled at most once.
  std::optional<Escrow> escrow_take(std::int64_t offer_id);
  // Records what an accepted offer brings (replacing an earlier record of the same offer).
  void receipt_hold(const Receipt& receipt);
  // Every recorded receipt, by offer number.
  std::vector<Receipt> receipts();
  // Removes the record of an offer's receipt; whether there was one, so that a receipt is received
  // at most once.
  bool receipt_drop(std::int64_t offer_id);
  // Takes the trade's `paid` goods from its settlement's stores and records it, in one transaction;
  // the record's id, or nothing (writing nothing) when the stores are short.
  std::optional<std::int64_t> trade_pending_pay(const PendingTrade& trade);
  // Every pending trade, oldest first.
  std::vector<PendingTrade> trades_pending();
  // Removes and answers a pending trade; nothing when it is gone, so that it ends at most once.
  std::optional<PendingTrade> trade_pending_take(std::int64_t id);
  // Marks a pending trade whose call ended without telling whether the service took it.
  void trade_pending_unsure(std::int64_t id);

  // ---- Reward payments ----
  // Pays a reward once per source key: adds the whole units of carry + amount to the stock and
  // keeps the fraction for the next reward of that settlement and good. Answers the units added;
  // 0, writing nothing, for a key already paid or an amount not above 0 (or not a number).
  std::int64_t award(std::int64_t tolvet_id, std::string_view source_key, std::string_view resource,
                     std::optional<std::int64_t> turn_id, double amount);

  // ---- Connectors ----
  // (name, base address) of every connector, in name order.
  std::vector<std::pair<std::string, std::string>> connectors();
  std::optional<std::string> connector(std::string_view name);
  // Sets a connector's base address; the first `created_at` is kept.
  void connector_set(std::string_view name, std::string_view base_url);
  // Removes a connector; its log stays.
  void connector_remove(std::string_view name);
  void connector_log_add(std::string_view connector, std::string_view action,
                         const std::optional<std::string>& agent, std::int64_t status,
                         std::string_view summary);
  // The newest `limit` log entries of a connector, newest first, each an object with `action`,
  // `agent`, `status`, `summary` and `at`.
  std::vector<Json> connector_log(std::string_view connector, std::int64_t limit);

  // ---- Paired phones and pairing codes ----
  // Codes and device tokens are stored only as hashes. Lookups skip revoked devices; rows of
  // devices are never deleted. The two clocks: text timestamps (`db::now`) and Unix seconds.
  // A living device named and keyed by the token's hash; a Face ID setup window of 900 seconds
  // when asked. `last_seen` starts equal to `created_at`.
  Device device_add(std::string_view name, std::string_view token_hash, bool passkey_window);
  // The living devices in id order.
  std::vector<Device> devices();
  std::optional<Device> device(std::int64_t id);
  // The living device of a token hash, stamping its `last_seen`; the device as read before that.
  std::optional<Device> device_by_token(std::string_view token_hash);
  // Revokes for good, dropping the push subscription, the passkey and the setup window.
  void device_revoke(std::int64_t id);
  // Sets or (none) clears the push subscription.
  void device_set_push(std::int64_t id, const std::optional<PushSubscription>& subscription);
  // The subscriptions of living devices, in id order.
  std::vector<PushTarget> push_targets();
  // Deletes the codes expired before now, then stores the new code's hash.
  void pair_code_add(std::string_view code_hash, std::int64_t expires_at, bool face_id);
  // Uses a living code up (still living at exactly its expiry); its face_id flag, or none when it
  // is unknown, used or expired. Of two racing takers exactly one gets it.
  std::optional<bool> pair_code_take(std::string_view code_hash);
  // The living device's stored key, or none.
  std::optional<DeviceKey> device_passkey(std::int64_t id);
  // Stores a key only while the device lives, has none and its setup window is open, closing the
  // window; true when stored.
  bool device_passkey_set(std::int64_t id, const DeviceKey& key);
  void device_passkey_count(std::int64_t id, std::uint32_t counter);
  // Removes the key and opens a fresh 900-second setup window.
  void device_passkey_reset(std::int64_t id);

 private:
  explicit Db(sqlite3* db);
  static sqlite3* connect(const std::string& name, int flags);
  void prepare_schema();

  sqlite3* db_ = nullptr;
  std::shared_ptr<StmtCache> cache_;
  // This connection's number among every connection of the process, and what its hooks have seen.
  std::uint64_t serial_ = 0;
  std::unique_ptr<db::Changes> changes_;
  // The budget reading's running sums (made at its first use).
  std::unique_ptr<db::BudgetTally> tally_;
  // Savepoints open through `Tx`.
  int savepoints_ = 0;
  friend class Tx;
};

// "backups" beside the database file.
std::filesystem::path backups_dir(const std::filesystem::path& database);

namespace db {
// Runs the schema batches (every table, index, full-text index and trigger) on a connection.
void create_schema(Db& db);
}  // namespace db

}  // namespace tolvet
