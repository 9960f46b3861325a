#include "settings/account_wait.hpp"

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tolvet::settings {

struct AccountWait::State {
  // One provider's checks: the last answer, and the one under way.
  struct Entry {
    std::optional<accounts::Account> last;
    bool running = false;
    std::chrono::steady_clock::time_point started;  // of the check under way
    std::uint64_t finished = 0;                      // counts the checks that ended
  };

  Check check;
  std::chrono::milliseconds limit;
  std::mutex mu;
  std::condition_variable done;
  std::map<std::string, Entry, std::less<>> entries;
};

AccountWait::AccountWait(Check check, std::chrono::milliseconds limit)
    : state_(std::make_shared<State>()) {
  state_->check = std::move(check);
  state_->limit = limit;
}

accounts::Account AccountWait::operator()(std::string_view provider) const {
  std::shared_ptr<State> s = state_;
  std::unique_lock lock(s->mu);
  auto& entry = s->entries[std::string(provider)];
  const std::uint64_t seen = entry.finished;
  if (!entry.running) {
    entry.running = true;
    entry.started = std::chrono::steady_clock::now();
    std::thread([s, name = std::string(provider)] {
      std::optional<accounts::Account> answer;
      try {
        answer = s->check(name);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[accounts] status of %s: %s\n", name.c_str(), e.what());
      }
      std::lock_guard done_lock(s->mu);
      auto& e = s->entries[name];
      if (answer) e.last = std::move(answer);
      e.running = false;
      ++e.finished;
      s->done.notify_all();
    }).detach();
  }
  // A check that has already run past its limit is not waited for again.
  s->done.wait_until(lock, entry.started + s->limit, [&] { return entry.finished != seen; });
  return entry.last.value_or(accounts::Account{});
}

}  // namespace tolvet::settings
