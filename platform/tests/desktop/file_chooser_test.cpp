#include "../env_guard.hpp"
#include "desktop/file_chooser.hpp"
#include "../../../core/tests/support/patience.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <stop_token>

using namespace tolvet::platform;
namespace fs = std::filesystem;

namespace {

class FileChooser : public ::testing::Test {
 protected:
  FileChooser() {
    dir = fs::temp_directory_path() / ("chooser-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
    choice.title = "Choose a Wendle backup (.wendle)";
    choice.filter_name = "Wendle backups";
    choice.patterns = {"*.wendle", "*.zip"};
    choice.zenity = (dir / "zenity").string();
  }
  ~FileChooser() override { fs::remove_all(dir); }

  // A chooser that records its arguments and environment, prints `out` and exits with `code`.
  void fake(const std::string& out, int code) {
    std::ofstream(choice.zenity) << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" << (dir / "args").string()
                                 << "'\nenv > '" << (dir / "env").string() << "'\nprintf '%s' '" << out << "'\nexit "
                                 << code << "\n";
    ::chmod(choice.zenity.c_str(), 0755);
  }
  std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir;
  FileChoice choice;
};

TEST_F(FileChooser, AnswersTheChosenFileWithOnlyTheSessionsVariables) {
  Env display("DISPLAY", ":77");
  Env key("ANTHROPIC_API_KEY", "sk-ant-kept-here");
  fake("/home/ada/Wendle-2025-01-31-093000.wendle\n", 0);
  auto chosen = choose_file(choice);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, fs::path("/home/ada/Wendle-2025-01-31-093000.wendle"));
  EXPECT_EQ(read(dir / "args"),
            "--file-selection\n--title=Choose a Wendle backup (.wendle)\n--file-filter=Wendle backups | *.wendle *.zip\n");
  const std::string env = read(dir / "env");
  EXPECT_NE(env.find("DISPLAY=:77"), std::string::npos);
  EXPECT_EQ(env.find("sk-ant-kept-here"), std::string::npos);
}

TEST_F(FileChooser, OpensInTheFolderItIsGiven) {
  Env display("DISPLAY", ":77");
  fake("", 1);
  for (const char* folder : {"/home/ada/.local/share/Tolvet/backups", "/home/ada/.local/share/Tolvet/backups/"}) {
    choice.folder = folder;
    EXPECT_FALSE(choose_file(choice));
    EXPECT_EQ(read(dir / "args"),
              "--file-selection\n--title=Choose a Wendle backup (.wendle)\n"
              "--filename=/home/ada/.local/share/Tolvet/backups/\n--file-filter=Wendle backups | *.wendle *.zip\n")
        << folder;
  }
}

// Waits (at most a minute) until the pipe `fd` shows one of `events`.
bool comes(int fd, short events) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, static_cast<int>(tolvet::testing::kPatience.count())) == 1 && (p.revents & events) != 0;
}

TEST_F(FileChooser, StoppingClosesTheChooserItsProcessesIncluded) {
  Env display("DISPLAY", ":77");
  // The chooser says it is up through a pipe it holds open, as does what it started, until killed.
  const fs::path pipe = dir / "up";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const int up = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(up, 0);
  std::ofstream(choice.zenity) << "#!/bin/sh\necho $$ > '" << (dir / "pid").string() << "'\nexec 3>'" << pipe.string()
                               << "'\nprintf up >&3\nsleep 600 &\nwait\n";
  ::chmod(choice.zenity.c_str(), 0755);
  std::stop_source page;
  choice.stop = page.get_token();
  auto chosen = std::async(std::launch::async, [this] { return choose_file(choice); });
  ASSERT_TRUE(comes(up, POLLIN)) << "the chooser did not start";
  page.request_stop();
  const bool closed = comes(up, POLLHUP);
  if (!closed) ::kill(-std::stoi(read(dir / "pid")), SIGKILL);
  EXPECT_TRUE(closed) << "the chooser or what it started still runs";
  EXPECT_FALSE(chosen.get());
  ::close(up);
}

TEST_F(FileChooser, CancellingAnswersNothing) {
  Env display("DISPLAY", ":77");
  fake("", 1);
  EXPECT_FALSE(choose_file(choice));
  fake("", 0);
  EXPECT_FALSE(choose_file(choice));
}

TEST_F(FileChooser, WithoutADisplayOrAChooserItSaysSo) {
  Env display("DISPLAY", nullptr);
  Env wayland("WAYLAND_DISPLAY", nullptr);
  fake("/x", 0);
  try {
    choose_file(choice);
    ADD_FAILURE() << "a chooser was shown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "there is no display to show the file chooser on");
  }
  Env display_again("DISPLAY", ":77");
  choice.zenity = (dir / "missing").string();
  EXPECT_THROW(choose_file(choice), std::runtime_error);
}

}  // namespace
