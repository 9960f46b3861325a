// A file chooser opened for a page over the bridge is closed when the page goes: its connection
// closing kills the chooser and what it started.

#include "bridge_fixture.hpp"
#include "patience.hpp"
#include "desktop/file_chooser.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tolvet;
using namespace tolvet::testing;
namespace fs = std::filesystem;

namespace {

class BridgeChooser : public BridgeTest {
 protected:
  BridgeChooser() {
    // The engine again, with the chooser program replaced by a stand-in that says it is up through
    // a pipe it (and what it started) holds open until killed.
    shut_down();
    EngineHomeTest::options.hooks.choose_file = [program = program()](platform::FileChoice choice) {
      choice.zenity = program.string();
      return platform::choose_file(choice);
    };
    engine = EngineHomeTest::engine();
    ::mkfifo(pipe().c_str(), 0600);
    up = ::open(pipe().c_str(), O_RDONLY | O_NONBLOCK);
    write_file(program(), "#!/bin/sh\necho $$ > '" + (root() / "pid").string() + "'\nexec 3>'" + pipe().string() +
                              "'\nprintf up >&3\nsleep 600 &\nwait\n");
    ::chmod(program().c_str(), 0755);
  }
  ~BridgeChooser() override {
    if (up >= 0) ::close(up);
  }

  fs::path program() const { return root() / "zenity"; }
  fs::path pipe() const { return root() / "up"; }
  // Waits (the tests' patience at most) until the pipe shows one of `events`.
  bool comes(short events) const {
    pollfd p{up, events, 0};
    return ::poll(&p, 1, static_cast<int>(kPatience.count())) == 1 && (p.revents & events) != 0;
  }

  ScopedEnv display{"DISPLAY", ":77"};
  ScopedEnv wayland{"WAYLAND_DISPLAY", std::nullopt};
  int up = -1;
};

TEST_F(BridgeChooser, ClosingThePageClosesItsChooser) {
  ASSERT_GE(up, 0);
  start();
  auto page = local();
  page->recv();  // its welcome
  page->send(Json{{"id", 1}, {"req", {{"op", "choose_backup_file"}}}});
  ASSERT_TRUE(comes(POLLIN)) << "the chooser did not open";

  page.reset();
  const bool closed = comes(POLLHUP);
  if (!closed) ::kill(-std::stoi(read_file(root() / "pid")), SIGKILL);
  EXPECT_TRUE(closed) << "the chooser stayed open after its page went";

  // The bridge goes on serving: another page is answered.
  auto next = local();
  next->recv();
  EXPECT_TRUE(served(*next, 2));
}

}  // namespace
