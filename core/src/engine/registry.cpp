// The agent registry: one task and one queue per living agent, creating and removing agents, and
// agents' own provider keys.
#include "store/time.hpp"
#include "pricing/provider_of.hpp"
#include "sandbox/workspace.hpp"
#include "engine/engine.hpp"
#include "engine/copy_into.hpp"
#include "engine/engine_state.hpp"
#include "tools/slugify.hpp"
#include "base/text.hpp"
#include "settings/vault.hpp"

#include <unicode/unistr.h>

namespace tolvet {

namespace fs = std::filesystem;

namespace {

const std::vector<std::string>& default_families() {
  static const std::vector<std::string> f = {"files", "web", "library", "mail", "notes", "petition"};
  return f;
}


// Counts code points, not bytes or UTF-16 units: an emoji of four UTF-8 bytes, two UTF-16 units,
// counts as one.
std::int64_t scalar_count(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size()))).countChar32();
}

// Agent 7 with "openai" gives "agent.7.openai". Storing, reading and removing a key must build the
// name here, or they would address different vault entries.
std::string key_name(std::int64_t agent_id, std::string_view provider) {
  return "agent." + std::to_string(agent_id) + "." + std::string(provider);
}

// Waits until the tasks of one agent (or of all) have ended, so that nothing they still run can
// write after the caller goes on. A task cannot wait for itself: it is let go instead.
void join_agent_tasks(EngineState& s, std::optional<std::int64_t> agent_id) {
  // The threads are moved out under the lock and joined after it is released: an ending task may
  // still call methods such as set_registry_state that take agents_mu, and joining under the lock
  // would then deadlock.
  std::vector<std::jthread> ending;
  {
    std::lock_guard lock(s.agents_mu);
    for (auto it = s.agent_threads.begin(); it != s.agent_threads.end();) {
      if (agent_id && it->first != *agent_id) {
        ++it;
        continue;
      }
      ending.push_back(std::move(it->second));
      it = s.agent_threads.erase(it);
    }
    // With the entry gone, start_agent_task no longer takes this agent's task for a running one.
    if (agent_id)
      s.started.erase(*agent_id);
    else
      s.started.clear();
  }
  for (auto& th : ending) {
    th.request_stop();
    if (!th.joinable()) continue;
    // Joining the current thread would throw. A detached task can run on because its lambda owns
    // copies of all it uses.
    if (th.get_id() == std::this_thread::get_id())
      th.detach();
    else
      th.join();
  }
}

}  // namespace

fs::path Tolvet::workspace(const AgentRow& agent) const {
  return sandbox::workspace(s_->paths.workspaces, agent.tolvet_id, agent.slug);
}

void Tolvet::spawn_all() {
  // The list is complete and the hold on the connection released at the end of this statement,
  // before spawning begins.
  std::vector<AgentRow> living = db()->agents(false);
  for (const auto& a : living) spawn_agent(a.id);
}

// Registers a fresh handle for the agent, replacing an earlier one. Of the earlier one only the
// queue is closed here; stopping and joining its task is the work of despawn_agent.
void Tolvet::spawn_agent(std::int64_t agent_id) {
  auto queue = std::make_shared<AgentQueue>();
  auto stop = std::make_shared<std::stop_source>();
  AgentHandle handle{"", queue, stop, halted() ? AgentState::halted : AgentState::at_rest};
  std::lock_guard lock(s_->agents_mu);
  if (auto old = s_->agents.find(agent_id); old != s_->agents.end()) old->second.queue->close();
  // The task itself starts with the first envelope (`start_agent_task`): an agent nobody writes to
  // costs no thread.
  s_->agents[agent_id] = handle;
}

// Starts the task that serves this handle, unless it has one already. The queue's identity
// decides: after a respawn the queue is a new one, so a new thread starts even if an older entry
// is recorded. No lock is taken here, though join_agent_tasks changes the same containers under
// agents_mu, so the caller must hold it.
void start_agent_task(const Tolvet& t, EngineState& s, std::int64_t agent_id, const AgentHandle& h) {
  if (auto it = s.started.find(agent_id); it != s.started.end() && it->second == h.queue) return;
  // The lambda keeps its own Tolvet copy and shares the queue and stop source, so they outlive the
  // registry entry when the agent is despawned or respawned.
  s.agent_threads.emplace(agent_id, [self = t, agent_id, queue = h.queue,
                                     stop = h.stop](std::stop_token thread_stop) mutable {
    // A stop can come from the thread (join_agent_tasks) or from the handle (stop_handles); the
    // loop sees one token for both. A callback whose token is already stopped runs at once, so an
    // early stop isn't lost. The source is declared first so that it outlives the callbacks that
    // refer to it.
    std::stop_source both;
    std::stop_callback a(thread_stop, [&] { both.request_stop(); });
    std::stop_callback b(stop->get_token(), [&] { both.request_stop(); });
    // An exception leaving a thread's function ends the whole process, so it is logged here and
    // the task goes on to drop its queue.
    try {
      self.agent_loop(agent_id, *queue, both.get_token());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "agent task ended: %s\n", e.what());
    }
    // A stopped task leaves its waiting messages unrun: their senders learn that no answer comes.
    queue->drop_waiting();
  });
  // Recorded only after the thread exists: if creating it throws, the next call tries again.
  s.started[agent_id] = h.queue;
}

namespace {

// Stops the tasks of the handles taken out of the registry. Runs outside the registry lock, since
// the turns' cancellation handlers may look agents up.
void stop_handles(std::vector<AgentHandle>& gone) {
  // The stop is asked for first, so a loop woken by its closing queue already finds it set.
  for (auto& h : gone) {
    h.stop->request_stop();
    h.queue->close();
  }
}

}  // namespace

// Takes the handle out of the registry, so that lookups no longer find it, then stops the task and
// waits for its end. An unknown id does nothing, which makes a second call harmless. The caller
// must not hold agents_mu.
void Tolvet::despawn_agent(std::int64_t agent_id) {
  std::vector<AgentHandle> gone;
  {
    std::lock_guard lock(s_->agents_mu);
    auto it = s_->agents.find(agent_id);
    if (it == s_->agents.end()) return;
    gone.push_back(std::move(it->second));
    s_->agents.erase(it);
  }
  stop_handles(gone);
  join_agent_tasks(*s_, agent_id);
}

void Tolvet::despawn_all() {
  std::vector<AgentHandle> gone;
  {
    std::lock_guard lock(s_->agents_mu);
    for (auto& [id, h] : s_->agents) gone.push_back(std::move(h));
    s_->agents.clear();
  }
  stop_handles(gone);
  join_agent_tasks(*s_, std::nullopt);
}

// Null when the agent isn't registered. The caller shares ownership, so the queue stays valid
// after a despawn, though closed by then.
std::shared_ptr<AgentQueue> Tolvet::agent_queue(std::int64_t agent_id) const {
  std::lock_guard lock(s_->agents_mu);
  auto it = s_->agents.find(agent_id);
  return it == s_->agents.end() ? nullptr : it->second.queue;
}

// The copy's state and activity are a snapshot; its queue and stop source are still shared with
// the registry.
std::optional<AgentHandle> Tolvet::agent_handle(std::int64_t agent_id) const {
  std::lock_guard lock(s_->agents_mu);
  auto it = s_->agents.find(agent_id);
  if (it == s_->agents.end()) return std::nullopt;
  return it->second;
}

// Returns false for an agent that is no longer registered, so a late report from an ending task
// cannot bring its entry back.
bool Tolvet::set_registry_state(std::int64_t agent_id, AgentState state, std::string activity) {
  std::lock_guard lock(s_->agents_mu);
  auto it = s_->agents.find(agent_id);
  if (it == s_->agents.end()) return false;
  it->second.state = state;
  it->second.activity = std::move(activity);
  return true;
}

// Copied under the lock, so callers can go through the handles without holding agents_mu.
std::vector<std::pair<std::int64_t, AgentHandle>> Tolvet::handles() const {
  std::lock_guard lock(s_->agents_mu);
  return {s_->agents.begin(), s_->agents.end()};
}

std::int64_t Tolvet::create_agent(std::int64_t tolvet_id, std::string_view name, std::string_view role,
                                  std::string_view prompt, const std::optional<std::string>& model,
                                  const std::optional<std::vector<std::string>>& tools) {
  std::string slug = tools::slugify(name);
  // Refused before anything is written, when slugify leaves nothing of the name.
  if (slug.empty()) throw Error("give it a name");
  std::string chosen_model = model && !model->empty() ? *model : settings().default_model;
  // Only a missing list takes the defaults; a given but empty one is kept, and the agent has no
  // tool families.
  std::vector<std::string> families = tools ? *tools : default_families();
  // A blank prompt falls back to the role: "Writes the news." becomes "Writes the news. Keep
  // answers short." Any other prompt is stored untrimmed.
  std::string instructions =
      text::trim(prompt).empty() ? std::string(role) + " Keep answers short." : std::string(prompt);
  // The row comes first because its id is the registry's key; the event comes last, when both
  // places know the agent.
  std::int64_t id = db()->create_agent(tolvet_id, slug, role, instructions, chosen_model, families, false);
  spawn_agent(id);
  emit(ev::Agents{});
  return id;
}

void Tolvet::remove_agent(std::int64_t agent_id) {
  AgentRow a = db()->agent(agent_id);
  if (a.is_mayor) throw Error("the Mayor stays");
  // The task goes first, so nothing it still runs can write into the agent's folders afterwards.
  despawn_agent(agent_id);
  try {
    db()->remove_agent(agent_id);
  } catch (...) {
    // The agent still lives: it goes back to work.
    spawn_agent(agent_id);
    throw;
  }
  // The row is gone by now, so a failure to remove a key doesn't turn the removal into an error.
  for (const char* provider : {"anthropic", "openai"}) {
    try {
      vault::remove(s_->paths.home, key_name(agent_id, provider));
    } catch (const std::exception&) {
    }
  }
  emit(ev::Agents{});
}

Json Tolvet::removal_choices(std::int64_t agent_id) {
  AgentRow a = db()->agent(agent_id);
  if (a.is_mayor) throw Error("the Mayor stays");
  fs::path ws = workspace(a);
  std::int64_t files = 0;
  std::error_code ec;
  // Counts the workspace's direct entries only: a folder holding ten files counts as one.
  for (auto it = fs::directory_iterator(ws, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++files;
  // A missing workspace, or an error halfway through, reports 0 and not a partial count.
  if (ec) files = 0;
  auto chats = db()->one<std::int64_t>("SELECT COUNT(*) FROM sessions WHERE agent_id=?", agent_id).value_or(0);
  std::string notes = db()->notes(agent_id);
  // Trimmed as in remove_agent_keeping, so blank notes count 0 and are not offered as something to
  // keep.
  return Json{{"chats", chats}, {"files", files}, {"notes_chars", scalar_count(text::trim(notes))}};
}

void Tolvet::remove_agent_keeping(std::int64_t agent_id, bool keep_notes, bool keep_files, bool keep_chats) {
  AgentRow a = db()->agent(agent_id);
  if (a.is_mayor) throw Error("the Mayor stays");
  despawn_agent(agent_id);
  // The steps share one lambda so that a failure in any of them leads to the same respawn. Steps
  // already finished are not undone.
  auto keep_and_clear = [&] {
    std::string notes = std::string(text::trim(db()->notes(agent_id)));
    if (keep_notes && !notes.empty()) {
      db()->library_add(a.tolvet_id, "Notes kept from @" + a.slug, notes, "kept", "you");
      emit(ev::Library{a.tolvet_id});
    }
    fs::path ws = workspace(a);
    std::error_code ec;
    if (keep_files) {
      fs::path target = s_->paths.home / "kept" / (a.slug + "-" + db::stamp());
      fs::create_directories(target.parent_path(), ec);
      if (ec) throw Error(ec.message(), {}, ec.value());
      // A rename fails across file systems; then the files are copied and the workspace removed.
      fs::rename(ws, target, ec);
      if (ec) {
        merge::copy_into(ws, target);
        fs::remove_all(ws, ec);
      }
    } else {
      fs::remove_all(ws, ec);
    }
    if (!keep_chats) {
      // Both deletes share one transaction, so a failure leaves messages and sessions as they
      // were. The block gives the connection back before the notes are cleared.
      auto g = db();
      Tx tx(*g);
      g->run("DELETE FROM messages WHERE agent_id=?", agent_id);
      g->run("DELETE FROM sessions WHERE agent_id=?", agent_id);
      tx.commit();
    }
    // Cleared even when kept: the library holds the copy by now.
    db()->set_notes(agent_id, "");
  };
  try {
    keep_and_clear();
  } catch (...) {
    // Nothing was marked removed: the agent goes back to work with what is left.
    spawn_agent(agent_id);
    throw;
  }
  // Outside the try, since remove_agent respawns the agent itself when its database step fails.
  // Its own despawn finds nothing left to stop.
  remove_agent(agent_id);
}

// Returns a copy of the settings in which only the key for the provider of the agent's model is
// replaced. An agent without its own key keeps the shared one.
Settings Tolvet::agent_settings(const Settings& s, const AgentRow& agent) {
  Settings copy = s;
  std::string provider = pricing::provider_of(agent.model);
  if (provider == "openai") {
    if (auto k = agent_key(agent.id, "openai")) copy.openai.api_key = std::move(*k);
  } else if (provider == "anthropic") {
    if (auto k = agent_key(agent.id, "anthropic")) copy.anthropic.api_key = std::move(*k);
  }
  return copy;
}

void Tolvet::set_agent_key(std::int64_t agent_id, std::string_view provider, const std::optional<Secret>& key) {
  if (provider != "anthropic" && provider != "openai")
    throw Error("an agent can have its own key for Anthropic or OpenAI");
  std::string name = key_name(agent_id, provider);
  if (key) {
    vault::put(s_->paths.home, name, *key);
    return;
  }
  try {
    vault::remove(s_->paths.home, name);
  } catch (const std::exception&) {
  }
}

std::optional<Secret> Tolvet::agent_key(std::int64_t agent_id, std::string_view provider) {
  // An unsupported provider reads as "no key" here, while set_agent_key refuses it with an error.
  if (provider != "anthropic" && provider != "openai") return std::nullopt;
  return vault::get(s_->paths.home, key_name(agent_id, provider));
}

}  // namespace tolvet
