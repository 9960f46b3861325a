#include "cloud/tunnel.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace tolvet::cloud {
namespace {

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

}  // namespace
}  // namespace tolvet::cloud
