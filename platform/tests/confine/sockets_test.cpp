// Whether a place holds a socket: looked through once, and again only when a folder it listed
// changed.
#include "confine/sockets.hpp"

#include "../temp_folder.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

using namespace tolvet::platform;
namespace fs = std::filesystem;

namespace {

// A listening socket at `path`, closed at the end (the file stays until removed).
struct Socket {
  int fd = -1;
  explicit Socket(const fs::path& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
  }
  ~Socket() { ::close(fd); }
};

// The wall clock an hour on for the life of the object: what the test made has settled.
struct Later {
  Later() {
    const auto now = std::chrono::system_clock::now() + std::chrono::hours(1);
    set_socket_looks_clock([now] { return now; });
  }
  ~Later() { set_socket_looks_clock({}); }
};

}  // namespace

// A socket made or removed in a folder looked through (at any depth) is seen at the next look, which
// looks through the place again, once; while nothing there changes, the look is given again.
TEST(SocketLooks, AreMadeAgainOnlyWhenAFolderListedChanges) {
  TempFolder t("tolvet-sockets");
  const fs::path place = t.dir / "tools", deep = place / "lib" / "run";
  fs::create_directories(deep);
  std::ofstream(place / "tool") << "x";
  Later later;
  EXPECT_FALSE(holds_a_socket(place));
  EXPECT_FALSE(holds_a_socket(place));
  EXPECT_EQ(socket_looks(place), 1u);

  std::unique_ptr<Socket> socket;
  struct Case {
    const char* what;
    std::function<void()> change;
    bool holds;
  } cases[] = {
      {"a socket made two folders deep", [&] { socket = std::make_unique<Socket>(deep / "server.sock"); }, true},
      {"the socket removed", [&] { fs::remove(deep / "server.sock"); }, false},
      {"a folder made at the top", [&] { fs::create_directories(place / "share"); }, false},
  };
  std::uint64_t looks = socket_looks(place);
  for (const Case& c : cases) {
    c.change();
    EXPECT_EQ(holds_a_socket(place), c.holds) << c.what;
    EXPECT_EQ(holds_a_socket(place), c.holds) << c.what;
    EXPECT_EQ(socket_looks(place), ++looks) << c.what;
  }
  // A new file in a folder it listed changes that folder's stamp too.
  std::ofstream(deep / "log") << "x";
  EXPECT_FALSE(holds_a_socket(place));
  EXPECT_EQ(socket_looks(place), ++looks);
}

// A folder changed a moment before it was listed may change again unseen within the same tick of
// the kernel's clock: the place is looked through again next time, until it has settled.
TEST(SocketLooks, APlaceChangedJustBeforeTheLookIsLookedThroughAgain) {
  TempFolder t("tolvet-sockets");
  fs::create_directories(t.dir / "tools" / "lib");
  EXPECT_FALSE(holds_a_socket(t.dir / "tools"));
  EXPECT_FALSE(holds_a_socket(t.dir / "tools"));
  EXPECT_EQ(socket_looks(t.dir / "tools"), 2u);
}
