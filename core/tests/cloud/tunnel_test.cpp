#include "cloud/tunnel.hpp"

#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <condition_variable>
#include <future>
#include <mutex>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

extern char** environ;

namespace tolvet::cloud {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

pid_t start_sleeper() {
  char arg0[] = "/bin/sleep", arg1[] = "60";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
  return pid;
}

TEST(Tunnel, KillNowStopsTheRecordedChildOnceAndClearsTheId) {
  pid_t child = start_sleeper();
  TUNNEL_PID = static_cast<std::uint32_t>(child);
  kill_tunnel_now();
  EXPECT_EQ(TUNNEL_PID.load(), 0u);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);

  // A second call, and a call in a process that started no tunnel, signal nothing.
  pid_t bystander = start_sleeper();
  kill_tunnel_now();
  kill_tunnel_now();
  EXPECT_EQ(waitpid(bystander, &status, WNOHANG), 0) << "the other child still runs";
  kill(bystander, SIGKILL);
  waitpid(bystander, &status, 0);
}

TEST(Tunnel, TheCommandLineCarriesNoTokenAndTheEnvironmentNoKeys) {
  EXPECT_EQ(tunnel_command("/opt/w/cloudflared", "/home/u/.local/share/Tolvet/tunnel.pid"),
            (std::vector<std::string>{"/opt/w/cloudflared", "tunnel", "--no-autoupdate", "--pidfile",
                                      "/home/u/.local/share/Tolvet/tunnel.pid", "run"}));
  testing::ScopedEnv key("ANTHROPIC_API_KEY", "sk-ant-secret");
  testing::ScopedEnv home("HOME", "/home/someone");
  auto env = tunnel_environment(Secret("tok-123"));
  EXPECT_EQ(env.back(), "TUNNEL_TOKEN=tok-123");
  EXPECT_NE(std::find(env.begin(), env.end(), "HOME=/home/someone"), env.end());
  for (const auto& e : env) EXPECT_EQ(e.find("sk-ant-secret"), std::string::npos) << e;
}

TEST(Tunnel, DelaysDoubleUpToAMinute) {
  std::vector<long> seen;
  auto d = kFirstDelay;
  for (int i = 0; i < 8; ++i, d = next_delay(d)) seen.push_back(d.count());
  EXPECT_EQ(seen, (std::vector<long>{2, 4, 8, 16, 32, 60, 60, 60}));
}

// A tunnel task run against a fake cloudflared script, with its clock, waits and lines recorded.
class TunnelTask : public ::testing::Test {
 protected:
  TunnelTask() {
    program = dir.path() / "cloudflared";
    args_file = dir.path() / "args";
    env_file = dir.path() / "env";
    fake("exit 3");
    setup.token = Secret("tok-secret-42");
    setup.pid_file = dir.path() / "home" / "tunnel.pid";
    setup.log_dir = dir.path() / "logs";
    setup.find = [this]() -> std::optional<fs::path> { return program; };
    setup.say = [this](const std::string& line) {
      std::lock_guard lock(mu);
      said.push_back(line);
    };
    setup.now = [this] {
      std::lock_guard lock(mu);
      // Odd calls are start attempts, even calls the moment the child was found ended.
      ++now_calls;
      if (now_calls % 2 == 1) return base;
      std::size_t run = now_calls / 2 - 1;
      auto ran = run < run_seconds.size() ? std::chrono::seconds(run_seconds[run]) : std::chrono::seconds(0);
      base += ran + std::chrono::hours(1);
      return base - std::chrono::hours(1);
    };
    // Records each delay; the stop comes instead of the `waits_allowed + 1`th wait.
    setup.wait = [this](std::chrono::seconds delay, std::stop_token) {
      std::lock_guard lock(mu);
      delays.push_back(delay.count());
      return static_cast<int>(delays.size()) <= waits_allowed;
    };
  }

  // A cloudflared that appends its arguments and environment to files, prints to the log, then runs `tail`.
  void fake(const std::string& tail) {
    write_file(program, "#!/bin/sh\necho \"$@\" >> '" + args_file.string() + "'\nenv >> '" + env_file.string() +
                            "'\necho started cloudflared\n" + tail + "\n");
    ::chmod(program.c_str(), 0755);
  }

  std::vector<std::string> lines_of(const fs::path& p) {
    std::vector<std::string> out;
    std::string text = read_file(p), line;
    std::istringstream in(text);
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }

  TempDir dir;
  fs::path program, args_file, env_file;
  TunnelSetup setup;
  std::mutex mu;
  std::vector<std::string> said;
  std::vector<long> delays;
  std::vector<int> run_seconds;
  int waits_allowed = 3;
  int now_calls = 0;
  std::chrono::steady_clock::time_point base{};
};

TEST_F(TunnelTask, AFailingChildIsRestartedAfterGrowingDelays) {
  testing::ScopedEnv key("OPENAI_API_KEY", "sk-open-secret");
  std::stop_source stop;
  run_tunnel(setup, stop.get_token());
  EXPECT_EQ(delays, (std::vector<long>{2, 4, 8, 16}));
  auto args = lines_of(args_file);
  ASSERT_EQ(args.size(), 4u) << "one start, then one after each full wait";
  EXPECT_EQ(args[0], "tunnel --no-autoupdate --pidfile " + setup.pid_file.string() + " run");
  const std::string env = read_file(env_file);
  EXPECT_NE(env.find("TUNNEL_TOKEN=tok-secret-42"), std::string::npos);
  EXPECT_EQ(env.find("sk-open-secret"), std::string::npos) << "the engine's keys stay in the engine";
  EXPECT_EQ(TUNNEL_PID.load(), 0u);
  EXPECT_TRUE(said.empty());

  // The child's output goes to the private log.
  EXPECT_EQ(lines_of(setup.log_dir / "tunnel.log").size(), 4u);
  EXPECT_EQ(testing::file_mode(setup.log_dir / "tunnel.log"), 0600u);
  EXPECT_EQ(testing::file_mode(setup.log_dir), 0700u);
}

TEST_F(TunnelTask, AChildThatRanOverAMinuteIsRestartedAfterTwoSeconds) {
  run_seconds = {0, 0, 61, 0, 60};
  waits_allowed = 4;
  std::stop_source stop;
  run_tunnel(setup, stop.get_token());
  EXPECT_EQ(delays, (std::vector<long>{2, 4, 2, 4, 8}));
}

TEST_F(TunnelTask, WithoutCloudflaredTheTaskSaysSoOnceAndEnds) {
  setup.find = [] { return std::optional<fs::path>(); };
  std::stop_source stop;
  run_tunnel(setup, stop.get_token());
  EXPECT_EQ(said, (std::vector<std::string>{"[tunnel] cloudflared not found"}));
  EXPECT_TRUE(delays.empty());
}

TEST_F(TunnelTask, AProgramThatCannotStartIsTriedAgainLater) {
  ::chmod(program.c_str(), 0644);
  waits_allowed = 1;
  std::stop_source stop;
  run_tunnel(setup, stop.get_token());
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[0].rfind("[tunnel] couldn't start cloudflared: ", 0), 0u) << said[0];
  EXPECT_EQ(delays, (std::vector<long>{2, 4}));
}

TEST_F(TunnelTask, StoppingDuringABackOffStartsNoOtherChild) {
  std::promise<void> waiting;
  setup.wait = [&](std::chrono::seconds, std::stop_token stop) {
    waiting.set_value();
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, stop, [] { return false; });
    return false;
  };
  TunnelSlot slot;
  slot.start(setup);
  waiting.get_future().wait();
  slot.stop();
  EXPECT_FALSE(slot.occupied());
  EXPECT_EQ(lines_of(args_file).size(), 1u);
}

TEST_F(TunnelTask, StoppingARunningChildKillsItAndClearsItsId) {
  fake("exec sleep 300");
  TunnelSlot slot;
  slot.start(setup);
  while (TUNNEL_PID.load() == 0) std::this_thread::yield();
  const pid_t child = static_cast<pid_t>(TUNNEL_PID.load());
  slot.stop();
  EXPECT_EQ(TUNNEL_PID.load(), 0u);
  EXPECT_EQ(::kill(child, 0), -1) << "the child is gone and reaped";
  EXPECT_TRUE(delays.empty()) << "a stop is not a restart";
}

TEST_F(TunnelTask, KillNowEndsTheChildWithOneSignalAndTheTaskRestartsIt) {
  fake("exec sleep 300");
  waits_allowed = 0;
  std::stop_source stop;
  std::thread task([&] { run_tunnel(setup, stop.get_token()); });
  while (TUNNEL_PID.load() == 0) std::this_thread::yield();
  kill_tunnel_now();
  kill_tunnel_now();
  task.join();
  EXPECT_EQ(delays, (std::vector<long>{2}));
  EXPECT_EQ(TUNNEL_PID.load(), 0u);
}

TEST_F(TunnelTask, StartingAgainReplacesTheRunningTask) {
  fake("exec sleep 300");
  TunnelSlot slot;
  slot.start(setup);
  while (TUNNEL_PID.load() == 0) std::this_thread::yield();
  const pid_t first = static_cast<pid_t>(TUNNEL_PID.load());
  slot.start(setup);
  EXPECT_EQ(::kill(first, 0), -1) << "the first child went before the second task started";
  while (TUNNEL_PID.load() == 0) std::this_thread::yield();
  EXPECT_NE(static_cast<pid_t>(TUNNEL_PID.load()), first);
  slot.stop();
  EXPECT_TRUE(delays.empty()) << "a replaced task is not restarted";
}

}  // namespace
}  // namespace tolvet::cloud
