#include "settings/neighbours.hpp"
#include "settings/settings.hpp"
#include "threads_now.hpp"
#include "patience.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace tolvet;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using tolvet::testing::kPatience;
using tolvet::testing::threads_now;

// A status check that hangs until it is let go, like a login status program that never answers;
// it records the threads it ran on and how many checks ran at once.
class HungCheck {
 public:
  accounts::Account operator()(std::string_view provider) {
    std::unique_lock lock(mu_);
    ++calls;
    ++running_;
    most_at_once = std::max(most_at_once, running_);
    threads.push_back(std::this_thread::get_id());
    gate_.notify_all();
    gate_.wait(lock, [&] { return open_; });
    --running_;
    return accounts::Account{true, true, "answered for " + std::string(provider)};
  }
  void wait_started(int n) {
    std::unique_lock lock(mu_);
    gate_.wait_for(lock, kPatience, [&] { return calls >= n; });
  }
  void let_go() {
    std::lock_guard lock(mu_);
    open_ = true;
    gate_.notify_all();
  }
  int calls_now() {
    std::lock_guard lock(mu_);
    return calls;
  }

  int calls = 0;
  int most_at_once = 0;
  std::vector<std::thread::id> threads;

 private:
  int running_ = 0;
  std::mutex mu_;
  std::condition_variable gate_;
  bool open_ = false;
};

// Counts the calls of a watcher.
struct Told {
  std::atomic<int> times{0};
  std::shared_ptr<void> watch = settings::watch_neighbours([this] { ++times; });
};

class Neighbours : public ::testing::Test {
 protected:
  ~Neighbours() override { settings::set_neighbours({}); }
};

}  // namespace

// A view answers at once from what is known, however long a check hangs: it starts no thread and
// calls no check itself. The one refreshing thread asks the three accounts one after another, and
// the view shows their answers once they come.
TEST_F(Neighbours, AViewAnswersTheLastKnownStatusWithoutAThreadOrAWait) {
  auto hung = std::make_shared<HungCheck>();
  Told told;
  settings::set_neighbours({{}, [hung](std::string_view p) { return (*hung)(p); }, 1h});
  // The first view asks for the three accounts.
  EXPECT_EQ(Settings::view(Settings{}, "settings.toml").accounts.at("chatgpt"), accounts::Account{});
  hung->wait_started(1);

  const std::size_t threads = threads_now();
  for (int i = 0; i < 200; ++i) {
    const SettingsView v = Settings::view(Settings{}, "settings.toml");
    ASSERT_EQ(v.accounts.at("claude"), accounts::Account{});
    ASSERT_EQ(v.accounts.at("gemini"), accounts::Account{});
  }
  EXPECT_EQ(threads_now(), threads);
  EXPECT_EQ(hung->calls_now(), 1);
  EXPECT_EQ(settings::neighbour_refreshes(), 0u);

  hung->let_go();
  EXPECT_EQ(settings::await_neighbour_refreshes(1, kPatience), 1u);
  const SettingsView v = Settings::view(Settings{}, "settings.toml");
  for (const char* p : {"claude", "chatgpt", "gemini"})
    EXPECT_EQ(v.accounts.at(p), (accounts::Account{true, true, "answered for " + std::string(p)})) << p;
  EXPECT_EQ(told.times.load(), 1);
  EXPECT_EQ(hung->calls, 3);
  EXPECT_EQ(hung->most_at_once, 1);
  EXPECT_EQ(std::count(hung->threads.begin(), hung->threads.end(), std::this_thread::get_id()), 0);
}

// Answers older than the neighbours allow are asked again by the next read, on the same one thread:
// however many callers read at once, never two checks run together. An unchanged answer tells no
// watcher.
TEST_F(Neighbours, StaleAnswersAreRefreshedOneRefreshAtATime) {
  // Shared with the refreshing thread, which may still be in a check when the test ends.
  struct Seen {
    std::mutex mu;
    int running = 0, most = 0, calls = 0;
    std::set<std::thread::id> checkers;
  };
  auto seen = std::make_shared<Seen>();
  Told told;
  settings::set_neighbours({{},
                            [seen](std::string_view) {
                              {
                                std::lock_guard lock(seen->mu);
                                ++seen->calls;
                                seen->most = std::max(seen->most, ++seen->running);
                                seen->checkers.insert(std::this_thread::get_id());
                              }
                              std::this_thread::yield();
                              std::lock_guard lock(seen->mu);
                              --seen->running;
                              return accounts::Account{true, false, std::nullopt};
                            },
                            0ms});
  settings::known_account("claude");
  ASSERT_GE(settings::await_neighbour_refreshes(1, kPatience), 1u);
  std::vector<std::thread> readers;
  std::atomic<bool> go{false};
  for (int r = 0; r < 4; ++r)
    readers.emplace_back([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 2000; ++i) settings::known_account("claude");
    });
  go = true;
  for (auto& t : readers) t.join();
  // The reads asked for more; at least one more refresh follows them.
  const std::uint64_t after = settings::neighbour_refreshes();
  settings::known_account("claude");
  EXPECT_GE(settings::await_neighbour_refreshes(after + 1, kPatience), after + 1);
  std::lock_guard lock(seen->mu);
  EXPECT_EQ(seen->most, 1);
  EXPECT_EQ(seen->checkers.size(), 1u);
  EXPECT_GE(seen->calls, 2);
  EXPECT_EQ(told.times.load(), 1);  // only the first answer changed what is known
}

// Young answers are kept until a refresh is asked for (a sign-in finished, a program was
// installed); the refresh then shows the new status and tells the watchers.
TEST_F(Neighbours, AnAskedRefreshShowsAChangeAndTellsTheWatchers) {
  auto signed_in = std::make_shared<std::atomic<bool>>(false);
  auto installed = std::make_shared<std::atomic<bool>>(false);
  auto searches = std::make_shared<std::atomic<int>>(0);
  Told told;
  settings::set_neighbours({[installed, searches](std::string_view program, std::string_view,
                                                  const std::vector<fs::path>&) -> std::optional<fs::path> {
                              ++*searches;
                              if (!*installed) return std::nullopt;
                              return fs::path("/opt") / program;
                            },
                            [signed_in](std::string_view) {
                              return accounts::Account{true, signed_in->load(), std::nullopt};
                            },
                            1h});
  // A search asked for the first time runs on the caller's thread, once.
  EXPECT_EQ(settings::known_program("claude", "TOLVET_CLAUDE", {".claude/local"}), std::nullopt);
  EXPECT_EQ(searches->load(), 1);
  EXPECT_EQ(settings::known_account("claude"), accounts::Account{});
  ASSERT_EQ(settings::await_neighbour_refreshes(1, kPatience), 1u);
  EXPECT_EQ(searches->load(), 2);  // and again with the refresh
  EXPECT_FALSE(Settings::view(Settings{}, "settings.toml").claude_code_installed);
  EXPECT_FALSE(settings::known_account("claude").signed_in);
  EXPECT_TRUE(settings::known_account("claude").installed);
  ASSERT_EQ(settings::await_neighbour_refreshes(2, kPatience), 2u);  // the view's other accounts
  EXPECT_EQ(told.times.load(), 2);

  *signed_in = true;
  *installed = true;
  for (int i = 0; i < 10; ++i) {
    const SettingsView v = Settings::view(Settings{}, "settings.toml");
    EXPECT_FALSE(v.claude_code_installed);
    EXPECT_FALSE(v.accounts.at("chatgpt").signed_in);
  }
  EXPECT_EQ(searches->load(), 3);
  EXPECT_EQ(settings::neighbour_refreshes(), 2u);

  settings::refresh_neighbours();
  ASSERT_EQ(settings::await_neighbour_refreshes(3, kPatience), 3u);
  const SettingsView v = Settings::view(Settings{}, "settings.toml");
  EXPECT_TRUE(v.claude_code_installed);
  EXPECT_EQ(settings::known_program("claude", "TOLVET_CLAUDE", {".claude/local"}), fs::path("/opt/claude"));
  EXPECT_TRUE(v.accounts.at("chatgpt").signed_in);
  EXPECT_EQ(told.times.load(), 3);
  EXPECT_EQ(searches->load(), 4);
  // Another search is its own: run once for its first read.
  EXPECT_EQ(settings::known_program("codex", "TOLVET_CODEX", {}), fs::path("/opt/codex"));
  EXPECT_EQ(searches->load(), 5);
}

// A check that fails keeps the answer before it; a provider asked about for the first time is
// added to the refreshes.
TEST_F(Neighbours, AFailedCheckKeepsTheLastAnswer) {
  auto failing = std::make_shared<std::atomic<bool>>(false);
  settings::set_neighbours({{},
                            [failing](std::string_view p) {
                              if (*failing) throw std::runtime_error("the status program crashed");
                              return accounts::Account{true, true, std::string(p)};
                            },
                            1h});
  EXPECT_EQ(settings::known_account("chatgpt"), accounts::Account{});
  ASSERT_EQ(settings::await_neighbour_refreshes(1, kPatience), 1u);
  EXPECT_EQ(settings::known_account("chatgpt"), (accounts::Account{true, true, "chatgpt"}));
  EXPECT_EQ(settings::known_account("other"), accounts::Account{});  // asks for a refresh
  ASSERT_EQ(settings::await_neighbour_refreshes(2, kPatience), 2u);
  EXPECT_EQ(settings::known_account("other"), (accounts::Account{true, true, "other"}));
  *failing = true;
  settings::refresh_neighbours();
  ASSERT_EQ(settings::await_neighbour_refreshes(3, kPatience), 3u);
  EXPECT_EQ(settings::known_account("chatgpt"), (accounts::Account{true, true, "chatgpt"}));
}

// Neighbours put in place replace the ones before at once: their answers are forgotten, and a
// check of theirs still hanging changes nothing when it ends. No neighbours answer "not installed"
// and start no thread.
TEST_F(Neighbours, NewNeighboursForgetTheOldOnes) {
  auto hung = std::make_shared<HungCheck>();
  settings::set_neighbours({{}, [hung](std::string_view p) { return (*hung)(p); }, 0ms});
  settings::known_account("claude");
  hung->wait_started(1);
  const std::size_t threads = threads_now();
  settings::set_neighbours({});
  EXPECT_EQ(threads_now(), threads);
  EXPECT_EQ(settings::neighbour_refreshes(), 0u);
  const SettingsView v = Settings::view(Settings{}, "settings.toml");
  EXPECT_EQ(v.accounts.at("claude"), accounts::Account{});
  EXPECT_FALSE(v.claude_code_installed);
  EXPECT_EQ(settings::known_program("claude", "TOLVET_CLAUDE", {}), std::nullopt);
  hung->let_go();
}
