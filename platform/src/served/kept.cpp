#include "served/kept.hpp"

#include "served/prepare.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace tolvet::platform {

namespace fs = std::filesystem;

namespace {

// Whether the folder `s` serves is still the one at `folder`.
bool same_folder(const ServedFolder::State& s, const fs::path& folder) {
  struct stat held {}, now {};
  return ::fstat(s.root, &held) == 0 && ::stat(folder.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
         held.st_ino == now.st_ino;
}

// Whether `p` is `folder` or lies below it.
bool in_folder(const fs::path& p, const fs::path& folder) {
  if (p == folder) return true;
  const fs::path rel = p.lexically_relative(folder);
  return !rel.empty() && *rel.begin() != ".." && *rel.begin() != ".";
}

// How long a folder's mount is kept once its run has ended, for the folder's next run, where no
// standing rule keeps it (`keep_served`).
constexpr auto kKeptIdle = std::chrono::seconds(60);
// How long a mount made ahead of a folder's first run is kept for it, likewise.
constexpr auto kPreparedKept = std::chrono::seconds(600);
// How often the memory left to the machine is looked at while a mount is kept for as long as its
// rule stands.
constexpr auto kMemoryLooked = std::chrono::seconds(30);
// How far the kept mounts' clock is ahead of the steady clock (`pass_kept_time`).
std::atomic<std::int64_t> kept_ahead_ns{0};
std::chrono::steady_clock::time_point kept_now() {
  return std::chrono::steady_clock::now() + std::chrono::nanoseconds(kept_ahead_ns.load());
}
constexpr auto kForever = std::chrono::steady_clock::time_point::max();

// The changes the watch tells of in a kept mount's folder (each an entry the kernel forgets) past
// which the mount is prepared again, where a rule keeps it.
constexpr std::size_t kManyChanges = 500;

// How many mounts wait for their folder's next run at once.
constexpr std::size_t kMostKept = 8;

// Said short or not by a test (`tell_memory_short`): -1 where the machine's is looked at.
std::atomic<int> memory_said_short{-1};

// Whether the machine is short of memory: less than a sixteenth of it is left to take.
bool memory_short() {
  if (const int said = memory_said_short.load(); said >= 0) return said == 1;
  FILE* f = std::fopen("/proc/meminfo", "re");
  if (!f) return false;
  unsigned long long total = 0, available = 0;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    unsigned long long kb = 0;
    if (std::sscanf(line, "MemTotal: %llu kB", &kb) == 1) total = kb;
    else if (std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1) available = kb;
  }
  std::fclose(f);
  return total > 0 && available > 0 && available < total / 16;
}

// The mounts kept between runs: one free after its run serves the next run of the same folder
// (served the same way, with rules of the same kind), with what the kernel keeps of it; runs at the
// same time each have their own. One kept idle a while, or one whose server ended, goes; one of a
// folder a standing rule keeps (`keep_served`) stays for as long as the rule does, but for the few
// kept at most and the machine's memory.
class Pool {
 public:
  static Pool& all() {
    // The endings are there before the first mount is kept: at the program's end they take off what
    // is kept.
    serving::endings_first();
    static Pool* p = new Pool;  // used until the program's very end
    return *p;
  }

  std::unique_ptr<ServedFolder::State> take(const fs::path& folder, bool writable, const fs::path& under,
                                            const std::type_info& kind) {
    std::unique_ptr<ServedFolder::State> found;
    {
      std::lock_guard g(lock_);
      for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        ServedFolder::State& s = *it->state;
        const ServeRules* rules = s.rules();
        if (s.folder != folder || s.writable != writable || s.mount_point.parent_path() != under || !rules ||
            typeid(*rules) != kind)
          continue;
        found = std::move(it->state);
        idle_.erase(it);
        break;
      }
    }
    if (found && (!found->serving() || !same_folder(*found, folder) || found->lock_waits.waiting() > 0)) {
      // No run works through a mount whose server has gone, nor through one of a folder that was
      // since moved away and replaced by another of the same name, nor through one where a lock of
      // an earlier run's still waits.
      serving::end_mount(std::move(found));
      return nullptr;
    }
    // Once taken, kept after this run as any run's mount is.
    if (found) found->prepared = false;
    return found;
  }

  void keep(std::unique_ptr<ServedFolder::State> s) {
    std::unique_lock g(lock_);
    // Once the program's end has begun nothing is kept: what ends as the end drains these goes at once.
    if (serving::program_ending()) {
      g.unlock();
      serving::end_mount(std::move(s));
      return;
    }
    // Few mounts wait for a next run: past that, the one kept longest goes, one no rule keeps first.
    if (idle_.size() >= kMostKept) {
      auto gone = std::find_if(idle_.begin(), idle_.end(), [](const Idle& i) { return i.until != kForever; });
      if (gone == idle_.end()) gone = idle_.begin();
      serving::end_mount(std::move(gone->state));
      idle_.erase(gone);
    }
    const fs::path folder = s->folder;
    const bool prepared = s->prepared;
    const std::size_t changes = s->changes_told.load();
    idle_.push_back({std::move(s), until_for(folder, prepared), changes});
    if (!reaper_started_) {
      reaper_started_ = true;
      std::thread([this] { reap(); }).detach();
    }
    wake_.notify_one();
  }

  void stand(const fs::path& folder, bool kept) {
    std::lock_guard g(lock_);
    if (kept) {
      if (std::find(standing_.begin(), standing_.end(), folder) == standing_.end()) standing_.push_back(folder);
    } else {
      std::erase(standing_, folder);
    }
    // The mounts kept now go or stay as the rules now say; one no rule keeps any longer goes at once.
    const auto now = kept_now();
    for (Idle& i : idle_) {
      if (!in_folder(i.state->folder, folder)) continue;
      if (stands(i.state->folder)) i.until = kForever;
      else if (i.until == kForever) i.until = now;
    }
    wake_.notify_one();
  }

  // Has the reaper look again, its clock moved.
  void wake() {
    std::lock_guard g(lock_);
    wake_.notify_one();
  }

  // Ends every mount kept idle now.
  void drain() {
    std::vector<Idle> all;
    {
      std::lock_guard g(lock_);
      all.swap(idle_);
    }
    for (Idle& i : all) serving::end_mount(std::move(i.state));
  }

 private:
  struct Idle {
    std::unique_ptr<ServedFolder::State> state;
    std::chrono::steady_clock::time_point until;  // when it goes, unused
    std::size_t changes_at = 0;  // the changes its watch had told of when the kernel last held it whole
  };

  bool stands(const fs::path& folder) const {
    return std::any_of(standing_.begin(), standing_.end(), [&](const fs::path& f) { return in_folder(folder, f); });
  }

  std::chrono::steady_clock::time_point until_for(const fs::path& folder, bool prepared) const {
    if (stands(folder)) return kForever;
    return kept_now() + (prepared ? kPreparedKept : kKeptIdle);
  }

  // A mount a rule keeps whose folder changed much since the kernel last held it whole (a checkout
  // of another branch) is prepared again, as its rule's first run would be served it.
  struct Again {
    fs::path folder, under;
    bool writable = false;
    std::shared_ptr<const ServeRules> rules;
  };

  void reap() {
    std::unique_lock g(lock_);
    for (;;) {
      const auto now = kept_now();
      auto next = kForever;
      bool forever = false;
      std::vector<std::unique_ptr<ServedFolder::State>> done;
      std::vector<Again> again;
      for (auto it = idle_.begin(); it != idle_.end();) {
        if (it->until <= now) {
          done.push_back(std::move(it->state));
          it = idle_.erase(it);
          continue;
        }
        if (it->until == kForever) {
          forever = true;
          ServedFolder::State& s = *it->state;
          // What changed so far, told now.
          s.catch_up();
          const std::size_t changes = s.changes_told.load();
          if (changes - it->changes_at >= kManyChanges) {
            it->changes_at = changes;
            std::lock_guard r(s.lock);
            if (!s.rules_kept.empty())
              again.push_back({s.folder, s.mount_point.parent_path(), s.writable, s.rules_kept.back()});
          }
        }
        next = std::min(next, it->until);
        ++it;
      }
      if (!done.empty() || !again.empty()) {
        g.unlock();
        // Asked for before the mounts that go are ended: whoever sees them go finds it asked for.
        for (Again& a : again) {
          auto rules = std::move(a.rules);
          prepare_served(a.folder, a.writable, [rules] { return rules; }, a.under);
        }
        for (auto& d : done) serving::end_mount(std::move(d));
        g.lock();
        continue;
      }
      if (forever) {
        // What a rule keeps is given up when the machine runs short of memory: the kernel lets go of
        // what it held of the mounts with them.
        g.unlock();
        const bool short_now = memory_short();
        g.lock();
        if (short_now) {
          for (Idle& i : idle_) i.until = now;
          continue;
        }
        next = std::min(next, now + kMemoryLooked);
      }
      if (next == kForever) wake_.wait(g);
      else wake_.wait_until(g, next - std::chrono::nanoseconds(kept_ahead_ns.load()));
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::vector<Idle> idle_;
  std::vector<fs::path> standing_;  // the folders whose mounts are kept for as long as they stand
  bool reaper_started_ = false;
};

}  // namespace

namespace serving {

std::unique_ptr<ServedFolder::State> take_kept(const fs::path& folder, bool writable, const fs::path& under,
                                               const std::type_info& kind) {
  return Pool::all().take(folder, writable, under, kind);
}

void keep_mount(std::unique_ptr<ServedFolder::State> s) { Pool::all().keep(std::move(s)); }

void drain_kept() { Pool::all().drain(); }

void pass_kept_time(std::chrono::seconds by) {
  kept_ahead_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(by).count();
  Pool::all().wake();
}

void tell_memory_short(std::optional<bool> short_now) {
  memory_said_short = short_now ? (*short_now ? 1 : 0) : -1;
  Pool::all().wake();
}

}  // namespace serving

void keep_served(const fs::path& folder, bool kept) { Pool::all().stand(folder, kept); }

}  // namespace tolvet::platform
