// Starting a program and reading it to its end under a time limit: the short probe (what it
// printed and its status, or none), the start failure's words, and a read that outlives its limit.
#include "error_of.hpp"
#include "fake_cli.hpp"
#include "temp_home.hpp"

#include "base/error.hpp"
#include "cli/runs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tolvet::testing {
namespace {

namespace fs = std::filesystem;
using claude_code::probe;
using platform::ProcessSpec;
using std::chrono::milliseconds;

ProcessSpec shell(const std::string& script) {
  return ProcessSpec{{"/bin/sh", "-c", script}, {{"PATH", "/usr/bin:/bin"}}, "/", false};
}

// A limit that never passes: it only waits for the end of the watch.
bool never(milliseconds, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, stop, [] { return false; });
  return false;
}

TEST(Probe, AnswersWhatTheProgramPrintedAndItsStatus) {
  struct Case {
    std::string script;
    std::string out;
    int status;
  };
  const Case cases[] = {
      {"echo signed in", "signed in\n", 0},
      {"echo not yet; echo why >&2; exit 3", "not yet\n", 3},
      {"true", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const auto said = probe(shell(c.script), std::chrono::seconds(6), never, 1u << 20);
    ASSERT_TRUE(said.has_value());
    EXPECT_EQ(said->output.out, c.out);
    EXPECT_EQ(said->status, c.status);
  }
  EXPECT_EQ(probe(shell("echo why >&2; exit 1"), std::chrono::seconds(6), never, 1u << 20)->output.err, "why\n");
}

TEST(Probe, NoAnswerWhenTheProgramCannotStartSaysTooMuchOrOutlivesItsLimit) {
  TempDir dir;
  EXPECT_EQ(probe(ProcessSpec{{(dir.path() / "missing").string()}, {}, "/", false}, std::chrono::seconds(6), never,
                  1u << 20),
            std::nullopt);
  EXPECT_EQ(probe(shell("head -c 5000 /dev/zero | tr '\\0' x"), std::chrono::seconds(6), never, 4096), std::nullopt);

  // The program starts a helper and waits for ever; the limit passes once the helper is there.
  const fs::path pid_file = dir.path() / "helper.pid";
  std::vector<milliseconds> limits;
  auto passes_once_started = [&](milliseconds limit, std::stop_token) {
    limits.push_back(limit);
    while (!fs::exists(pid_file) || fs::file_size(pid_file) == 0) std::this_thread::yield();
    return true;
  };
  EXPECT_EQ(probe(shell("sleep 1000 & echo $! > " + pid_file.string() + "; wait"), milliseconds(6000),
                  passes_once_started, 1u << 20),
            std::nullopt);
  EXPECT_EQ(limits, std::vector<milliseconds>{milliseconds(6000)});
  EXPECT_TRUE(ends(std::stoi(read_file(pid_file))));
}

TEST(StartProgram, AFailureNamesTheProgramAndTheCause) {
  TempDir dir;
  const std::string missing = (dir.path() / "missing").string();
  const std::string text = error_of([&] { claude_code::start_program(ProcessSpec{{missing}, {}, "/", false}); });
  EXPECT_TRUE(text.starts_with("running " + missing + ": ")) << text;
  EXPECT_GT(text.size(), ("running " + missing + ": ").size()) << text;
}

TEST(ReadWithin, AFailureAfterTheLimitSaysSoAndTheProgramIsGone) {
  std::optional<platform::Process> child(claude_code::start_program(shell("sleep 1000 & echo $!; wait")));
  const pid_t pid = child->pid();
  std::atomic<bool> running{false};
  claude_code::TimeLimit limit({}, std::chrono::minutes(30), [&](milliseconds, std::stop_token) {
    while (!running) std::this_thread::yield();
    return true;
  });
  pid_t helper = 0;
  const std::string text = error_of([&] {
    claude_code::read_within(child, limit, "it took too long", [&](std::stop_token stop) {
      return claude_code::read_lines(
          *child,
          [&](const std::string& line) {
            helper = std::stoi(line);
            running = true;
          },
          stop);
    });
  });
  EXPECT_EQ(text, "it took too long");
  EXPECT_TRUE(limit.passed());
  EXPECT_FALSE(child.has_value());
  EXPECT_TRUE(ends(pid));
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(ends(helper));
}

TEST(ReadWithin, OtherFailuresGoOnAsTheyAreAndAnEndedReadAnswersItsOutput) {
  std::optional<platform::Process> child(claude_code::start_program(shell("echo hi")));
  claude_code::TimeLimit limit({}, std::chrono::minutes(30), never);
  EXPECT_EQ(error_of([&] {
              claude_code::read_within(child, limit, "it took too long",
                                       [](std::stop_token) -> claude_code::Output { throw Error("the pipe broke"); });
            }),
            "the pipe broke");
  EXPECT_FALSE(child.has_value());

  child.emplace(claude_code::start_program(shell("echo hi")));
  const auto output = claude_code::read_within(child, limit, "it took too long", [&](std::stop_token stop) {
    return claude_code::read_lines(*child, nullptr, stop);
  });
  EXPECT_EQ(output.out, "hi\n");
  EXPECT_TRUE(child.has_value());
}

}  // namespace
}  // namespace tolvet::testing
