#include "settings/account_wait.hpp"
#include "settings/settings.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

using namespace tolvet;
using namespace std::chrono_literals;

namespace {

// A status check that hangs until it is let go, like a login status program that never answers.
class HungCheck {
 public:
  accounts::Account operator()(std::string_view provider) {
    std::unique_lock lock(mu_);
    calls.fetch_add(1);
    gate_.notify_all();
    gate_.wait(lock, [&] { return open_; });
    return accounts::Account{true, true, std::string("answered for ") + std::string(provider)};
  }
  // Waits until the check has been started `n` times (a loaded machine may start its thread late).
  void wait_started(int n) {
    std::unique_lock lock(mu_);
    gate_.wait(lock, [&] { return calls.load() >= n; });
  }
  void let_go() {
    std::lock_guard lock(mu_);
    open_ = true;
    gate_.notify_all();
  }
  std::atomic<int> calls{0};

 private:
  std::mutex mu_;
  std::condition_variable gate_;
  bool open_ = false;
};

// Asks until a check's answer whose note starts with `note` has come back: the hung check's once it
// is let go, or a quick one whose thread a loaded machine started past the time limit.
accounts::Account answer_starting(const settings::AccountWait& wait, std::string_view provider,
                                  std::string_view note = "answered") {
  for (;;) {
    auto a = wait(provider);
    if (a.note && a.note->starts_with(note)) return a;
  }
}

}  // namespace

TEST(AccountWait, AQuickCheckIsAskedEveryTime) {
  int calls = 0;
  settings::AccountWait wait(
      [&](std::string_view provider) {
        ++calls;
        return accounts::Account{calls > 1, false, std::string(provider)};
      },
      10s);
  EXPECT_EQ(wait("claude"), (accounts::Account{false, false, "claude"}));
  EXPECT_EQ(wait("claude"), (accounts::Account{true, false, "claude"}));
  EXPECT_EQ(calls, 2);
}

TEST(AccountWait, AHungCheckAnswersTheLastKnownStatusAndRunsOnlyOnce) {
  auto hung = std::make_shared<HungCheck>();
  settings::AccountWait wait([hung](std::string_view p) { return (*hung)(p); }, 20ms);

  // Nothing is known yet: "not installed", after the time limit and no longer.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(wait("chatgpt"), accounts::Account{});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // A caller while the check still hangs joins it instead of starting another.
  EXPECT_EQ(wait("chatgpt"), accounts::Account{});
  hung->wait_started(1);
  EXPECT_EQ(hung->calls.load(), 1);

  hung->let_go();
  EXPECT_EQ(answer_starting(wait, "chatgpt"), (accounts::Account{true, true, "answered for chatgpt"}));
  // Each provider has its own checks.
  EXPECT_EQ(answer_starting(wait, "gemini"), (accounts::Account{true, true, "answered for gemini"}));
}

TEST(AccountWait, AfterAHangTheLastAnswerStands) {
  auto hang = std::make_shared<std::atomic<bool>>(false);
  auto hung = std::make_shared<HungCheck>();
  settings::AccountWait wait(
      [hung, hang](std::string_view p) {
        if (*hang) return (*hung)(p);
        return accounts::Account{true, false, std::string("quick")};
      },
      20ms);
  EXPECT_EQ(answer_starting(wait, "claude", "quick"), (accounts::Account{true, false, "quick"}));
  *hang = true;
  EXPECT_EQ(wait("claude"), (accounts::Account{true, false, "quick"}));
  hung->let_go();
  EXPECT_EQ(answer_starting(wait, "claude").note, "answered for claude");
}

TEST(AccountWait, TheSettingsViewNeverWaitsOnAHungProgram) {
  auto hung = std::make_shared<HungCheck>();
  settings::set_neighbours({{}, [hung](std::string_view p) { return (*hung)(p); }, 250ms});
  const auto start = std::chrono::steady_clock::now();
  SettingsView v = Settings::view(Settings{}, "settings.toml");
  // Three providers, each held for at most the view's limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3 * 250ms + 2s);
  EXPECT_EQ(v.accounts.at("chatgpt"), accounts::Account{});
  hung->wait_started(3);
  EXPECT_EQ(hung->calls.load(), 3);
  // A second view neither starts new checks nor waits again on those past their limit.
  const auto again = std::chrono::steady_clock::now();
  v = Settings::view(Settings{}, "settings.toml");
  EXPECT_LT(std::chrono::steady_clock::now() - again, 250ms);
  EXPECT_EQ(hung->calls.load(), 3);
  EXPECT_EQ(v.accounts.at("gemini"), accounts::Account{});
  hung->let_go();
  settings::set_neighbours({});
}
