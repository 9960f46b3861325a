#include "shell.hpp"

#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace tolvet::app {
namespace {

// Runs only as the restarted program: reports whether the descriptor it was told about is still
// open, and the environment it found.
TEST(RestartChild, DISABLED_ReportsWhatItInherited) {
  const char* fd_text = std::getenv("TOLVET_RESTART_FD");
  const char* out = std::getenv("TOLVET_RESTART_OUT");
  ASSERT_TRUE(fd_text && out);
  errno = 0;
  const bool open_still = fcntl(std::atoi(fd_text), F_GETFD) != -1;
  std::ofstream(out) << (open_still ? "inherited" : "closed") << " " << std::getenv("TOLVET_RESTART_MARK");
}

TEST(Restart, ReExecutesTheProgramWithItsArgumentsAndEnvironmentButNoDescriptors) {
  testing::TempDir dir;
  const auto held = dir.path() / "lock";
  const auto out = dir.path() / "report";
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Like the instance lock or a bridge socket: a descriptor without close-on-exec.
    int fd = ::open(held.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0) _exit(97);
    setenv("TOLVET_RESTART_FD", std::to_string(fd).c_str(), 1);
    setenv("TOLVET_RESTART_OUT", out.c_str(), 1);
    setenv("TOLVET_RESTART_MARK", "same-environment", 1);
    restart_program({self, "--gtest_filter=RestartChild.*", "--gtest_also_run_disabled_tests"});
    _exit(98);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(testing::read_file(out), "closed same-environment");
}

}  // namespace
}  // namespace tolvet::app
