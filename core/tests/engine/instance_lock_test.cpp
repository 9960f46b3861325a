#include "temp_home.hpp"
#include "engine/instance_lock.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

using namespace tolvet;
using namespace tolvet::testing;

namespace {

// Runs this test program again as a child that tries to take the lock of `home` and prints what
// happened; answers its standard output.
std::string second_process(const std::filesystem::path& home) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::setenv("TOLVET_LOCK_CHILD_HOME", home.c_str(), 1);
    const char* argv[] = {"/proc/self/exe", "--gtest_filter=LockChild.TakeLock", nullptr};
    ::execv("/proc/self/exe", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  auto at = out.find("RESULT:");
  return at == std::string::npos ? out : out.substr(at + 7, out.find('\n', at) - at - 7);
}

}  // namespace

// The child side of the tests below: only active when started by `second_process`.
TEST(LockChild, TakeLock) {
  const char* home = std::getenv("TOLVET_LOCK_CHILD_HOME");
  if (!home) GTEST_SKIP() << "runs only as the second process of the lock tests";
  try {
    InstanceLock::take(home);
    std::printf("RESULT:locked\n");
  } catch (const AlreadyRunning& e) {
    std::printf("RESULT:%s\n", e.what());
  } catch (const std::exception& e) {
    std::printf("RESULT:other %s\n", e.what());
  }
  std::fflush(stdout);
}

class InstanceLockTest : public HomeTest {
 protected:
  void SetUp() override { std::filesystem::create_directories(home()); }
};

TEST_F(InstanceLockTest, SecondProcessIsRefusedWithPidAndPort) {
  write_file(home() / "running.json", R"({"port": 9999})");
  InstanceLock lock = InstanceLock::take(home());
  EXPECT_EQ(read_file(home() / "tolvet.lock"), std::to_string(::getpid()));
  // A stale running.json is removed when the lock is taken.
  EXPECT_FALSE(std::filesystem::exists(home() / "running.json"));

  EXPECT_EQ(second_process(home()),
            "Wendle is already running this village (pid " + std::to_string(::getpid()) + ")");
  write_file(home() / "running.json", R"({"port": 7777, "other": true})");
  EXPECT_EQ(second_process(home()), "Wendle is already running this village (pid " + std::to_string(::getpid()) +
                                        "); open http://127.0.0.1:7777/");
}

TEST_F(InstanceLockTest, LockFileHoldsExactlyThisProcessNumber) {
  const std::string pid = std::to_string(::getpid());
  // What earlier runs may have left: longer, shorter, as long, empty, or not a number at all.
  for (const std::string& left :
       {std::string("123456789012345\n"), std::string("7"), std::string(pid.size(), '9'), std::string(),
        std::string(5000, 'x')}) {
    write_file(home() / "tolvet.lock", left);
    { InstanceLock lock = InstanceLock::take(home()); }
    EXPECT_EQ(read_file(home() / "tolvet.lock"), pid) << left.size();
  }
}

TEST_F(InstanceLockTest, LockIsReleasedWithTheHandle) {
  { InstanceLock lock = InstanceLock::take(home()); }
  EXPECT_EQ(second_process(home()), "locked");
}

TEST_F(InstanceLockTest, ChildProcessesDoNotInheritTheLock) {
  InstanceLock lock = InstanceLock::take(home());
  // A child that execs keeps no copy of the descriptor, so once this side lets go the lock is free
  // even while such a child still runs. The second process here is exactly such an exec'd child.
  // The pipe's write end closes on exec, so end of file on the read end says the child has exec'd
  // (before that it still holds a copy of every descriptor, the lock's too).
  int exec_seen[2];
  ASSERT_EQ(::pipe2(exec_seen, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    const char* argv[] = {"/bin/sleep", "2", nullptr};
    ::execv("/bin/sleep", const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(exec_seen[1]);
  char byte;
  while (::read(exec_seen[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(exec_seen[0]);
  lock = InstanceLock();
  EXPECT_EQ(second_process(home()), "locked");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(InstanceLockText, ReadingPidAndPort) {
  struct PidCase {
    const char* text;
    std::optional<std::uint32_t> want;
  } pids[] = {{" 123\n", 123u}, {"+42", 42u}, {"abc", std::nullopt}, {"", std::nullopt}, {"-5", std::nullopt},
              {"4294967295", 4294967295u}, {"4294967296", std::nullopt}, {"12 3", std::nullopt}};
  for (const auto& c : pids) EXPECT_EQ(parse_lock_pid(c.text), c.want) << c.text;

  struct PortCase {
    const char* text;
    std::optional<std::uint16_t> want;
  } ports[] = {{R"({"port":7777})", 7777}, {R"({"port":0})", 0},          {R"({"port":-1})", std::nullopt},
               {R"({"port":7777.5})", std::nullopt}, {R"({"port":70000})", std::nullopt},
               {R"({"port":"7777"})", std::nullopt}, {"not json", std::nullopt}, {"[7777]", std::nullopt},
               {R"({})", std::nullopt}};
  for (const auto& c : ports) EXPECT_EQ(parse_running_port(c.text), c.want) << c.text;

  EXPECT_EQ(AlreadyRunning::display(std::nullopt, std::nullopt), "Wendle is already running this village");
  EXPECT_EQ(AlreadyRunning::display(std::nullopt, 80), "Wendle is already running this village; open http://127.0.0.1:80/");
}

TEST(BootId, SixteenHexDigitsNewEachTime) {
  std::string a = new_boot_id(), b = new_boot_id();
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}
