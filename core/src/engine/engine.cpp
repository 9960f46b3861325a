// Engine start-up and the small accessors of the engine state.
#include "engine/engine.hpp"

#include "store/time.hpp"
#include "providers/route.hpp"
#include "store/seed.hpp"
#include "store/chat_window.hpp"
#include "base/text.hpp"
#include "engine/engine_state.hpp"
#include "engine/kept_from_runs.hpp"
#include "sandbox/staging.hpp"
#include "served/folder.hpp"
#include "settings/neighbours.hpp"
#include "settings/vault.hpp"

#include <cstdio>
#include <cstdlib>

namespace tolvet {

namespace fs = std::filesystem;

namespace {

void print_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }


// Only damage leads to a recovery; any other failure, or a recovery that names no copy, passes on
// the first error. The second open is not guarded, so a restored database that won't open ends the
// start too.
Db open_database(const Paths& paths, const EngineHooks& hooks, std::optional<std::string>& recovered) {
  try {
    return Db::open(paths.database);
  } catch (const Error& first) {
    if (!is_damaged_database(first)) throw;
    auto name = hooks.recover_damaged_db(paths);
    if (!name) throw;
    print_line("the database was damaged; restored from " + *name + " (the damaged copy is in backups/)");
    recovered = name;
    return Db::open(paths.database);
  }
}

}  // namespace

// A file whose time can't be read gives nullopt. Callers compare the optionals themselves, so a
// file that appears or vanishes counts as changed.
std::optional<fs::file_time_type> settings_mtime(const fs::path& file) {
  std::error_code ec;
  auto t = fs::last_write_time(file, ec);
  if (ec) return std::nullopt;
  return t;
}

// The order matters. The instance lock comes first, because the restore and the clean-ups after it
// count on no other engine using this home. The restore comes before the settings and the database
// are read, so that both are read as it leaves them. Agents start only after the old run's traces
// are cleared and the texts and first settlement are in the store.
Tolvet Tolvet::open(const Paths& paths, EngineOptions options) {
  EngineHooks& hooks = options.hooks;
  InstanceLock lock = InstanceLock::take(paths.home);

  if (hooks.apply_staged_restore(paths))
    print_line("restored a village from a backup; the one it replaced is in backups/");
  // Under the instance lock nothing else writes copies here: any part file is a kill's leftover.
  backup::remove_leftovers(paths);
  // Nor does a run stage files: any staging folder is what a killed run left of the person's files.
  sandbox::remove_staging_leftovers(paths.home);
  // Nor does a run have a folder served: any mount there is what a killed program left.
  platform::clear_served(paths.home / platform::kServedFolder);

  Settings settings = Settings::load_or_init(paths.settings);
  auto settings_time = settings_mtime(paths.settings);

  std::optional<std::string> recovered;
  Db db = open_database(paths, hooks, recovered);
  if (recovered) db.kv_set("recovered_from", *recovered);

  auto state = std::make_shared<EngineState>(paths, std::move(options), std::move(db), std::move(lock));
  state->settings = std::move(settings);
  state->settings_time = settings_time;
  state->boot_id = new_boot_id();
  Tolvet t(state);
  // `options` has been moved into the state, so the hooks are taken again from there; `hooks`
  // above refers to the moved-from object.
  const EngineHooks& h = state->options.hooks;
  // A plain pointer, because the state owns this watch: a shared pointer back to the state would
  // make it keep itself alive.
  state->neighbours_watch = settings::watch_neighbours([events = &state->events] {
    events->send(ev::Settings{});
    events->send(ev::Agents{});
  });

  {
    auto g = t.db();
    try {
      h.crash_cleanup(*g, state->boot_id);
    } catch (const std::exception&) {
      // A clean-up that fails is tried again at the next start.
    }
    try {
      // The program that ran these ended before their answers came; nothing can change or end them now.
      // Looked for first, so that a start after a clean close writes nothing.
      if (g->one<std::int64_t>("SELECT EXISTS(SELECT 1 FROM queue WHERE status='running')").value_or(0) != 0)
        g->run("UPDATE queue SET status='failed', answer='Wendle closed before the answer came', done_at=? "
               "WHERE status='running'",
               db::now());
    } catch (const std::exception& e) {
      print_line(std::string("queued messages not closed: ") + e.what());
    }
  }

  // The move keeps its own failures to itself: a login that stays is tried again at the next start.
  try {
    int moved = h.migrate_vault ? h.migrate_vault(paths) : vault::migrate(paths.home);
    if (moved != 0) print_line("moved " + std::to_string(moved) + " connector logins into the Keychain");
  } catch (const std::exception&) {
  }

  {
    auto g = t.db();
    seed::update_texts(*g);
    seed::give_everyone_the_web(*g);
    seed::give_the_mayor_files(*g);
  }

  // The guard from `t.db()` lasts only to the end of this statement, so the store is free again
  // when the founding asks for it.
  bool empty = t.db()->tolvets().empty();
  if (empty) t.found_first_settlement();
  try {
    tell_of_kept_from_runs(t);
  } catch (const std::exception& e) {
    // Not told: the next start tries again.
    print_line(std::string("the folder kept from earlier runs not told: ") + e.what());
  }

  // The start does not wait for this thread; shutdown joins it. Its copy of `t` shares the same
  // state.
  state->rehearsal_switch = std::jthread([t]() mutable {
    try {
      int n = t.hooks().leave_rehearsal(t);
      if (n > 0) print_line(std::to_string(n) + " agents moved off the rehearsal stand-in to a real model");
    } catch (const std::exception&) {
    }
  });

  // The budget is checked after the spawning because a halt marks the agents that have handles by
  // then. If either step throws, shutdown ends the threads already started before the error goes
  // on.
  try {
    t.spawn_all();
    t.check_budget_on_start();
  } catch (...) {
    t.shutdown();
    throw;
  }
  // Comes after the budget check, so that with the budget spent the halt is already in force when
  // old messages reach the agents.
  try {
    t.deliver_waiting();
  } catch (const std::exception& e) {
    // Kept in the store: the next start delivers them.
    print_line(std::string("waiting messages not delivered: ") + e.what());
  }
  if (state->options.start_clock) t.start_clock();
  h.start_tunnel(t);
  t.start_daily_copy();
  return t;
}

void Tolvet::start_daily_copy() {
  // Read from a connection of its own while the agents work: the engine's connection and its lock
  // are never held for the copy.
  auto done = std::make_shared<std::promise<void>>();
  // The future is in place before the work starts. The promise is held by a shared pointer because
  // std::function needs a callable that can be copied, and a promise can't be.
  s_->daily_copy = done->get_future().share();
  background([done](Tolvet t) {
    try {
      Db reader = Db::open_reader(t.paths().database);
      reader.daily_backup(t.paths().database, 7);
    } catch (const std::exception& e) {
      print_line(std::string("daily backup not made: ") + e.what());
    }
    done->set_value();
  });
}

// Returns at once when no copy was started. Otherwise it returns when the attempt is over, whether
// or not a backup was made.
void Tolvet::wait_for_daily_copy() const {
  if (s_->daily_copy.valid()) s_->daily_copy.wait();
}

// The first source that answers decides both models, and the later ones are not asked. With the
// variable set to " x ", mayor and starter both get "x"; a blank variable counts as unset. With no
// variable and no key but Claude available, the mayor gets "claude-code:sonnet" and the starters
// "claude-code:haiku". When nothing answers, both fall back to "rehearsal".
void Tolvet::found_first_settlement() {
  const EngineHooks& h = hooks();
  Settings s = settings();
  std::string mayor_model, starter_model;
  const char* env_model = std::getenv("TOLVET_STARTER_MODEL");
  std::string given = env_model ? std::string(text::trim(env_model)) : std::string();
  if (!given.empty()) {
    mayor_model = starter_model = given;
  } else if (s.anthropic.api_key && !s.anthropic.api_key->empty()) {
    mayor_model = "claude-sonnet-5-5";
    starter_model = "claude-haiku-5-5";
  } else if (h.claude_available()) {
    mayor_model = "claude-code:sonnet";
    starter_model = "claude-code:haiku";
  } else if (h.codex_ready()) {
    mayor_model = starter_model = "chatgpt:default";
  } else if (h.gemini_ready()) {
    mayor_model = starter_model = "gemini:default";
  } else if (h.ollama_lists ? h.ollama_lists(s, providers::kOllamaStarterName)
                            : providers::ollama_lists(http(), s.ollama.base_url, providers::kOllamaStarterName)) {
    mayor_model = starter_model = providers::kOllamaStarter;
  } else {
    mayor_model = starter_model = "rehearsal";
  }

  // Replaces the default model only when it can't be used. This is done before the store is taken
  // below, because saving also rechecks the budget, which reads the store itself.
  bool usable = h.configured ? h.configured(s, s.default_model) : providers::configured(s, s.default_model);
  if (!usable) {
    Settings changed = s;
    changed.default_model = starter_model;
    save_settings(changed);
  }
  const char* starters = std::getenv("TOLVET_STARTERS");
  bool with_starters = starters && std::string_view(starters) == "1";
  auto g = db();
  seed::found_tolvet(*g, "Orvane", mayor_model, starter_model, with_starters, 0.0, 0.0);
}

// Sources of new work are stopped before the agents: the queue, the clock, the tunnel and the
// rehearsal switch. The instance lock is given up last, since a new engine clears leftovers as
// soon as it holds it and must not do so under work still ending here.
void Tolvet::shutdown() {
  s_->closing.request_stop();
  {
    std::lock_guard lock(s_->queue_mu);
    s_->queue_runner.request_stop();
    // A shutdown called on the runner's own thread must skip the join, as a thread that joins
    // itself gets an error.
    if (s_->queue_runner.joinable() && s_->queue_runner.get_id() != std::this_thread::get_id())
      s_->queue_runner.join();
  }
  s_->clock.request_stop();
  if (s_->clock.joinable()) s_->clock.join();
  try {
    s_->options.hooks.stop_tunnel(*this);
  } catch (const std::exception&) {
  }
  if (s_->rehearsal_switch.joinable() && s_->rehearsal_switch.get_id() != std::this_thread::get_id())
    s_->rehearsal_switch.join();
  despawn_all();
  std::vector<std::jthread> started;
  {
    std::lock_guard lock(s_->background_mu);
    // Taken out under the lock but joined outside it: work that calls background() while ending
    // needs the same lock, and a join that held it would wait for ever.
    started.swap(s_->background);
  }
  for (auto& th : started)
    if (th.joinable() && th.get_id() != std::this_thread::get_id()) th.join();
  std::multimap<std::int64_t, std::jthread> threads;
  {
    std::lock_guard lock(s_->agents_mu);
    threads.swap(s_->agent_threads);
  }
  for (auto& [id, th] : threads) {
    th.request_stop();
    if (th.joinable()) th.join();
  }
  s_->local_servers.stop();
  // The engine is done: another one may open this data home now.
  s_->lock = InstanceLock();
}

Tolvet::DbGuard Tolvet::db() const { return DbGuard(s_->db_mu, s_->db); }
const Paths& Tolvet::paths() const { return s_->paths; }
const std::string& Tolvet::boot_id() const { return s_->boot_id; }
std::uint64_t Tolvet::epoch() const { return s_->epoch.load(); }
const EngineHooks& Tolvet::hooks() const { return s_->options.hooks; }

// The thread's own copy of the engine keeps the state alive while the work runs. An exception that
// leaves `work` would end the program, so the work has to catch its own.
void Tolvet::background(std::function<void(Tolvet)> work) const {
  std::lock_guard lock(s_->background_mu);
  s_->background.emplace_back([t = *this, work = std::move(work)]() mutable { work(t); });
}
std::chrono::milliseconds Tolvet::sign_in_wait() const { return s_->options.sign_in_wait; }
std::stop_token Tolvet::closing() const { return s_->closing.get_token(); }
std::chrono::milliseconds Tolvet::ask_wait() const { return s_->options.ask_wait; }
const http::Client& Tolvet::http() const { return s_->http; }

std::stop_token Tolvet::token() const {
  std::lock_guard lock(s_->stop_mu);
  return s_->stop.get_token();
}

// Cancels all work that holds a token from before the call; token() then hands out one from a
// fresh source. The number rises first, so a turn woken by the cancellation already sees the new
// epoch. From epoch 4, fetch_add answers 4 and the call returns 5.
std::uint64_t Tolvet::raise_epoch() {
  std::uint64_t e = s_->epoch.fetch_add(1) + 1;
  std::stop_source old;
  {
    std::lock_guard lock(s_->stop_mu);
    old = std::exchange(s_->stop, std::stop_source());
  }
  // Cancelled outside the lock: the turns' cancellation handlers may ask for the current token.
  old.request_stop();
  return e;
}

bool Tolvet::halted() const { return s_->halted.load(); }
void Tolvet::set_halted(bool v) const { s_->halted.store(v); }
bool Tolvet::stopped() const { return s_->stopped.load(); }
void Tolvet::set_stopped(bool v) const { s_->stopped.store(v); }

std::optional<std::pair<std::string, std::string>> Tolvet::broker() {
  Settings s = settings();
  if (s.cloud.secret.empty()) return std::nullopt;
  return std::make_pair(s.cloud.url, s.cloud.secret.expose());
}

void Tolvet::emit(Event e) const {
  // A message the chat shows clipped goes to every receiver as the notice to read its chat again,
  // never whole.
  if (const auto* chat = std::get_if<ev::Chat>(&e); chat && db::shown_clipped(chat->items))
    e = ev::Session{chat->agent_id};
  s_->events.send(std::move(e));
}
EventChannel::Receiver Tolvet::subscribe() const { return s_->events.subscribe(); }
EventChannel::Watch Tolvet::watch_events(std::function<void()> wake) const { return s_->events.watch(std::move(wake)); }

// ---- Settings ----

Settings Tolvet::settings() { return *shared_settings(); }

// The file's modification time decides whether to load. While it is unchanged, callers share one
// immutable copy under a shared lock, at the cost of one look at the file. A change builds a new
// object, so a caller that still holds the old one keeps a consistent view to the end of its work.
std::shared_ptr<const Settings> Tolvet::shared_settings() {
  auto now = settings_mtime(s_->paths.settings);
  {
    std::shared_lock lock(s_->settings_mu);
    if (now == s_->settings_time && s_->settings_shared) return s_->settings_shared;
  }
  // Two cases get here: the time differs, or it matches but a save or reload dropped the shared
  // copy. Only the first needs the file; the second just rebuilds the copy below.
  bool changed = false;
  {
    std::shared_lock lock(s_->settings_mu);
    changed = now != s_->settings_time;
  }
  if (changed) {
    try {
      Settings loaded = Settings::load_or_init(s_->paths.settings);
      {
        std::unique_lock lock(s_->settings_mu);
        s_->settings = std::move(loaded);
        s_->settings_shared.reset();
        // `now` was read before the load, so a write that lands between the two leaves a different
        // time on the file, and the next call loads it again.
        s_->settings_time = now;
      }
      emit(ev::Settings{});
    } catch (const std::exception&) {
      // A file that does not load keeps the last good settings; the next read tries again.
    }
  }
  std::unique_lock lock(s_->settings_mu);
  if (!s_->settings_shared) s_->settings_shared = std::make_shared<const Settings>(s_->settings);
  return s_->settings_shared;
}

// Loads the file whatever its time says, since two writes close together can leave the same time.
// If it does not load, the last good settings are returned.
Settings Tolvet::settings_fresh() {
  reload_settings();
  return settings();
}

void Tolvet::reload_settings() {
  try {
    Settings loaded = Settings::load_or_init(s_->paths.settings);
    auto now = settings_mtime(s_->paths.settings);
    {
      std::unique_lock lock(s_->settings_mu);
      s_->settings = std::move(loaded);
      s_->settings_shared.reset();
      s_->settings_time = now;
    }
    emit(ev::Settings{});
    emit(ev::Agents{});
  } catch (const std::exception&) {
  }
}

// The file is written first, so a failed write leaves the settings in memory as they were. Its new
// time is then kept, so that the next read does not take this write for an outside change. The
// daily budget may have changed, and the recheck can lift or start a halt.
void Tolvet::save_settings(const Settings& s) {
  Settings::save_public(s, s_->paths.settings);
  auto now = settings_mtime(s_->paths.settings);
  {
    std::unique_lock lock(s_->settings_mu);
    s_->settings = s;
    s_->settings_shared.reset();
    s_->settings_time = now;
  }
  emit(ev::Settings{});
  recheck_budget();
}

// A stored number is returned without a look at whether that settlement exists. A missing or
// unreadable value, or a store error, falls back to the first settlement listed, and then to 1.
std::int64_t Tolvet::current_tolvet() {
  auto g = db();
  std::optional<std::string> v;
  try {
    v = g->kv_get("current_tolvet");
  } catch (const std::exception&) {
  }
  if (v) {
    if (auto n = db::parse_i64(*v)) return *n;
  }
  try {
    auto all = g->tolvets();
    if (!all.empty()) return all.front().id;
  } catch (const std::exception&) {
  }
  return 1;
}

// ---- Clock ----

void Tolvet::start_clock() {
  Tolvet self = *this;
  s_->clock = std::jthread([self](std::stop_token stop) mutable {
    std::string day = db::budget_day(self.settings().budget_reset_hour);
    std::uint64_t tick = 0;
    std::mutex mu;
    std::condition_variable_any cv;
    auto period = self.s_->options.clock_period;
    while (true) {
      {
        std::unique_lock lock(mu);
        // Nothing notifies `cv`: the wait ends with the period or with a stop. As the predicate is
        // false, it answers false in both cases, and the next line is what sees the stop.
        if (cv.wait_for(lock, stop, period, [] { return false; })) break;
        if (stop.stop_requested()) break;
      }
      ++tick;
      try {
        std::string now_day = db::budget_day(self.settings().budget_reset_hour);
        // A new budget day counts its spending from its own start, so the recheck can lift
        // yesterday's halt. With 5.00 of 5.00 spent the agents are halted; after the reset 0.00 is
        // below 5.00 and they go on.
        if (now_day != day) {
          day = now_day;
          self.recheck_budget();
        }
      } catch (const std::exception&) {
      }
      // Guarded apart from the day check, so that a failure there does not cost this tick its
      // steps. The first tick passed is 1.
      try {
        self.hooks().clock_steps(self, tick);
      } catch (const std::exception&) {
      }
    }
  });
}

}  // namespace tolvet
