// The neighbours the settings view asks, their last known answers and the thread that refreshes them.

#include "settings/neighbours.hpp"

#include "settings/settings.hpp"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace tolvet::settings {

namespace fs = std::filesystem;

namespace {

// One program search, as `find_cli` takes it.
struct Lookup {
  std::string program;
  std::string env_var;
  std::vector<fs::path> home_dirs;
};

std::string key_of(std::string_view program, std::string_view env_var, const std::vector<fs::path>& home_dirs) {
  std::string key(program);
  key += '\0';
  key += env_var;
  for (const fs::path& d : home_dirs) {
    key += '\0';
    key += d.native();
  }
  return key;
}

// One set of neighbours with what is known of them. Everything but `n` (which never changes) is
// guarded by the shared mutex.
struct State {
  explicit State(Neighbours neighbours) : n(std::move(neighbours)) {}
  const Neighbours n;
  std::set<std::string, std::less<>> providers;            // the accounts asked about
  std::map<std::string, Lookup, std::less<>> lookups;       // the program searches asked about
  std::map<std::string, accounts::Account, std::less<>> accounts;
  std::map<std::string, std::optional<fs::path>, std::less<>> programs;
  std::chrono::steady_clock::time_point asked_at{};  // when the last refresh began
  bool wanted = false;    // a refresh is asked for
  bool stopping = false;  // other neighbours were put in place
  std::uint64_t finished = 0;
};

struct Shared {
  std::mutex mu;
  std::condition_variable wake;  // refreshing threads wait here for `wanted` or `stopping`
  std::condition_variable done;  // a refresh finished
  std::shared_ptr<State> current;

  std::mutex watchers_mu;  // held while the watchers are called
  std::map<std::uint64_t, std::function<void()>> watchers;
  std::uint64_t next_watcher = 0;
};

// Never destroyed: a refreshing thread may still run while the program's statics go.
Shared& shared() {
  static Shared* s = new Shared();
  return *s;
}

// Asks for a refresh when the answers are older than the neighbours allow. Under the shared mutex.
void ask_if_stale(Shared& sh, State& s) {
  if (s.wanted || s.stopping) return;
  if (s.asked_at != std::chrono::steady_clock::time_point{} &&
      std::chrono::steady_clock::now() - s.asked_at < s.n.refresh_every)
    return;
  s.wanted = true;
  sh.wake.notify_all();
}

void call_watchers(Shared& sh) {
  std::lock_guard lock(sh.watchers_mu);
  for (auto& [id, changed] : sh.watchers) {
    try {
      changed();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[accounts] telling of a changed status: %s\n", e.what());
    }
  }
}

// The refreshing thread of `s`: one refresh whenever one is asked for, until other neighbours are
// put in place.
void refresh_loop(const std::shared_ptr<State>& s) {
  Shared& sh = shared();
  std::unique_lock lock(sh.mu);
  for (;;) {
    sh.wake.wait(lock, [&] { return s->wanted || s->stopping; });
    if (s->stopping) return;
    s->wanted = false;
    s->asked_at = std::chrono::steady_clock::now();
    const std::vector<std::string> providers(s->providers.begin(), s->providers.end());
    const std::map<std::string, Lookup, std::less<>> lookups = s->lookups;
    lock.unlock();

    std::vector<std::pair<std::string, std::optional<fs::path>>> programs;
    for (const auto& [key, l] : lookups) {
      try {
        programs.emplace_back(key, s->n.find_cli(l.program, l.env_var, l.home_dirs));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[accounts] looking for %s: %s\n", l.program.c_str(), e.what());
      }
    }
    std::vector<std::pair<std::string, accounts::Account>> answers;
    for (const std::string& p : providers) {
      try {
        answers.emplace_back(p, s->n.account_status(p));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[accounts] status of %s: %s\n", p.c_str(), e.what());
      }
    }

    lock.lock();
    if (s->stopping) return;
    bool changed = false;
    for (auto& [key, found] : programs) {
      auto [it, added] = s->programs.try_emplace(key, found);
      if (!added && it->second != found) {
        it->second = std::move(found);
        changed = true;
      }
    }
    for (auto& [provider, answer] : answers) {
      // Before its first answer an account shows as not installed.
      auto [it, added] = s->accounts.try_emplace(provider);
      if (it->second != answer) {
        it->second = std::move(answer);
        changed = true;
      }
    }
    if (changed) {
      lock.unlock();
      call_watchers(sh);
      lock.lock();
    }
    // Counted once the watchers have been told.
    ++s->finished;
    sh.done.notify_all();
  }
}

}  // namespace

void set_neighbours(Neighbours n) {
  auto s = std::make_shared<State>(std::move(n));
  const bool refreshing = s->n.find_cli || s->n.account_status;
  Shared& sh = shared();
  {
    std::lock_guard lock(sh.mu);
    if (sh.current) sh.current->stopping = true;
    sh.current = s;
    sh.wake.notify_all();
    sh.done.notify_all();
  }
  if (refreshing) std::thread([s] { refresh_loop(s); }).detach();
}

std::vector<accounts::Account> known_accounts(std::initializer_list<std::string_view> providers) {
  std::vector<accounts::Account> out(providers.size());
  Shared& sh = shared();
  std::lock_guard lock(sh.mu);
  State* s = sh.current.get();
  if (!s || !s->n.account_status) return out;
  bool added = false;
  std::size_t i = 0;
  for (std::string_view p : providers) {
    added = s->providers.emplace(p).second || added;
    if (auto it = s->accounts.find(p); it != s->accounts.end()) out[i] = it->second;
    ++i;
  }
  if (added) {
    s->wanted = true;
    sh.wake.notify_all();
  } else {
    ask_if_stale(sh, *s);
  }
  return out;
}

accounts::Account known_account(std::string_view provider) { return known_accounts({provider}).front(); }

std::optional<fs::path> known_program(std::string_view program, std::string_view env_var,
                                      const std::vector<fs::path>& home_dirs) {
  Shared& sh = shared();
  const std::string key = key_of(program, env_var, home_dirs);
  std::shared_ptr<State> s;
  {
    std::lock_guard lock(sh.mu);
    s = sh.current;
    if (!s || !s->n.find_cli) return std::nullopt;
    if (auto it = s->programs.find(key); it != s->programs.end()) {
      ask_if_stale(sh, *s);
      return it->second;
    }
  }
  // A search never asked before: run once here, then kept with the others.
  std::optional<fs::path> found;
  try {
    found = s->n.find_cli(program, env_var, home_dirs);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[accounts] looking for %s: %s\n", std::string(program).c_str(), e.what());
  }
  std::lock_guard lock(sh.mu);
  s->lookups.try_emplace(key, Lookup{std::string(program), std::string(env_var), home_dirs});
  s->programs.try_emplace(key, found);
  return found;
}

void refresh_neighbours() {
  Shared& sh = shared();
  std::lock_guard lock(sh.mu);
  if (!sh.current || sh.current->stopping) return;
  sh.current->wanted = true;
  sh.wake.notify_all();
}

std::uint64_t neighbour_refreshes() {
  Shared& sh = shared();
  std::lock_guard lock(sh.mu);
  return sh.current ? sh.current->finished : 0;
}

std::uint64_t await_neighbour_refreshes(std::uint64_t count, std::chrono::milliseconds limit) {
  Shared& sh = shared();
  std::unique_lock lock(sh.mu);
  auto finished = [&] { return sh.current ? sh.current->finished : 0; };
  sh.done.wait_for(lock, limit, [&] { return finished() >= count; });
  return finished();
}

std::shared_ptr<void> watch_neighbours(std::function<void()> changed) {
  Shared& sh = shared();
  std::uint64_t id = 0;
  {
    std::lock_guard lock(sh.watchers_mu);
    id = sh.next_watcher++;
    sh.watchers.emplace(id, std::move(changed));
  }
  return std::shared_ptr<void>(new std::uint64_t(id), [](void* p) {
    auto* owned = static_cast<std::uint64_t*>(p);
    Shared& sh = shared();
    {
      std::lock_guard lock(sh.watchers_mu);
      sh.watchers.erase(*owned);
    }
    delete owned;
  });
}

}  // namespace tolvet::settings
