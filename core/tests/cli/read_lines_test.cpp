// A program's output read line by line while it runs: the child-process helper and its bounds.
#include "fake_cli.hpp"
#include "temp_home.hpp"

#include "base/error.hpp"
#include "cli/lines.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <map>

namespace tolvet::testing {
namespace {

namespace fs = std::filesystem;
using claude_code::LineLimits;
using claude_code::read_lines;
using platform::Process;
using platform::ProcessSpec;

ProcessSpec shell(const std::string& script, const fs::path& folder = "/") {
  return ProcessSpec{{"/bin/sh", "-c", script}, {{"PATH", "/usr/bin:/bin"}}, folder, false};
}

TEST(ReadLines, HandsOverEachLineAndKeepsBothStreams) {
  Process child = Process::start(shell(R"(printf 'one\r\ntwo\n\nbad \377 byte\n'; printf 'oops' >&2; printf 'last')"));
  std::vector<std::string> lines;
  auto out = read_lines(child, [&](const std::string& l) { lines.push_back(l); });
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "bad \xEF\xBF\xBD byte", "last"}));
  EXPECT_EQ(out.out, "one\r\ntwo\n\nbad \xEF\xBF\xBD byte\nlast");
  EXPECT_EQ(out.err, "oops");
}

TEST(ReadLines, ReadsStandardErrorWhileTheProgramRuns) {
  // More standard error than a pipe holds before any standard output: both are read at once.
  Process child = Process::start(shell("head -c 300000 /dev/zero | tr '\\0' e >&2; echo done"));
  std::vector<std::string> lines;
  auto out = read_lines(child, [&](const std::string& l) { lines.push_back(l); });
  EXPECT_EQ(lines, std::vector<std::string>{"done"});
  EXPECT_EQ(out.err.size(), 300000u);
}

TEST(ReadLines, AFloodingProgramIsKilledWithAClearSentence) {
  struct Case {
    std::string script;
    LineLimits limits;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"while :; do echo xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx; done", {1u << 20, 1u << 20, 1u << 20},
       "the program wrote more than 1 MiB of output and was stopped"},
      {"while :; do printf xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx; done", {8u << 20, 1u << 20, 1u << 20},
       "the program wrote a line longer than 1 MiB and was stopped"},
      {"while :; do echo eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee >&2; done", {1u << 20, 65536, 1u << 20},
       "the program wrote more than 65536 bytes to its error output and was stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Process child = Process::start(shell(c.script));
    const pid_t pid = child.pid();
    try {
      read_lines(child, nullptr, {}, c.limits);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), c.message);
    }
    EXPECT_TRUE(ends(pid));
  }
}

TEST(ReadLines, AStopKillsTheProgramAndWhatItStarted) {
  TempDir dir;
  // The program starts a helper of its own, says so, then waits for ever.
  Process child = Process::start(shell("sleep 1000 & echo $!; echo started; wait", dir.path()));
  const pid_t pid = child.pid();
  std::stop_source stop;
  pid_t helper = 0;
  try {
    read_lines(
        child,
        [&](const std::string& l) {
          if (helper == 0) helper = std::stoi(l);
          if (l == "started") stop.request_stop();
        },
        stop.get_token());
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "the turn was stopped");
  }
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(ends(pid));
  EXPECT_TRUE(ends(helper));
}

TEST(ReadLines, NoCapturedOutputIsAnError) {
  Process child = Process::start(shell("true"));
  child.close_out();
  try {
    read_lines(child, nullptr);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "no output to read");
  }
}

TEST(Process, GetsExactlyItsArgumentsEnvironmentAndFolder) {
  TempDir dir;
  ProcessSpec spec{{"/usr/bin/env"}, {{"A", "1"}, {"B", "two words"}}, dir.path(), false};
  Process child = Process::start(spec);
  auto out = read_lines(child, nullptr);
  EXPECT_EQ(out.out, "A=1\nB=two words\n");
  EXPECT_EQ(child.wait(), 0);

  Process pwd = Process::start(shell("pwd; cat; echo end", dir.path()));
  EXPECT_EQ(read_lines(pwd, nullptr).out, fs::canonical(dir.path()).string() + "\nend\n");
}

TEST(Process, FailsToStartWithTheSystemsWords) {
  TempDir dir;
  EXPECT_THROW(Process::start(ProcessSpec{{(dir.path() / "missing").string()}, {}, dir.path(), false}),
               platform::SandboxError);
  EXPECT_THROW(Process::start(ProcessSpec{{"/bin/true"}, {}, dir.path() / "no-folder", false}),
               platform::SandboxError);
}

TEST(Process, DroppingItKillsTheGroup) {
  pid_t pid = 0, helper = 0;
  {
    Process child = Process::start(shell("sleep 1000 & echo $!; wait"));
    pid = child.pid();
    char buf[32] = {};
    ssize_t n = ::read(child.out(), buf, sizeof buf - 1);
    ASSERT_GT(n, 0);
    helper = std::stoi(buf);
  }
  EXPECT_TRUE(ends(pid));
  EXPECT_TRUE(ends(helper));
}

TEST(Process, InputGoesThroughAPipeWhenAsked) {
  ProcessSpec spec = shell("read line; echo got $line");
  spec.input = true;
  Process child = Process::start(spec);
  ASSERT_GE(child.in(), 0);
  ASSERT_EQ(::write(child.in(), "hello\n", 6), 6);
  child.close_in();
  EXPECT_EQ(read_lines(child, nullptr).out, "got hello\n");
}

}  // namespace
}  // namespace tolvet::testing
