// An agent's command on a real small disk: neither one large allocation nor many writers at once
// take the data home's disk far below its reserve. Only as root, which may mount a file system.
#include "base/disk.hpp"
#include "base/error.hpp"
#include "engine/engine.hpp"
#include "patience.hpp"
#include "temp_home.hpp"
#include "tools/shell.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>

using namespace tolvet;
using namespace tolvet::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

class DiskReserveTest : public HomeTest {
 protected:
  DiskReserveTest() : no_starters_("TOLVET_STARTERS", std::nullopt) {}
  void SetUp() override {
    fs::create_directories(home());
    if (::mount("tmpfs", home().c_str(), "tmpfs", 0, "size=1g,mode=0700") != 0)
      GTEST_SKIP() << "mounting a small file system needs root";
    mounted_ = true;
    EngineOptions o;
    o.start_clock = false;
    engine_ = Tolvet::open(Paths::resolve(), std::move(o));
    const std::int64_t place = engine_->current_tolvet();
    agent_ = engine_->db()->mayor(place);
    agent_.tools = {"shell"};
    ws_ = engine_->workspace(agent_);
    fs::create_directories(ws_);
  }
  void TearDown() override {
    if (engine_) engine_->shutdown();
    engine_.reset();
    if (mounted_) ::umount2(home().c_str(), MNT_DETACH);
  }
  // The command's result, or the error that stopped it.
  std::string run(const std::string& command) {
    tools::ShellOptions o;
    o.wait = 0ms;
    o.deadline = kPatience;
    try {
      return tools::shell(*engine_, agent_, command, std::nullopt, o).text;
    } catch (const Error& e) {
      return e.message();
    }
  }
  disk::Space space() const { return *disk::space_of(home()); }

  ScopedEnv no_starters_;
  bool mounted_ = false;
  std::optional<Tolvet> engine_;
  AgentRow agent_;
  fs::path ws_;
};

}  // namespace

TEST_F(DiskReserveTest, OneAllocationOfAlmostTheWholeDiskIsRefusedAtTheRoomAboveTheReserve) {
  const disk::Space before = space();
  const std::uint64_t reserve = disk::reserve(before.total);
  const std::uint64_t room = before.free - reserve;
  const std::string said = run("fallocate -l " + std::to_string(before.free - 4 * kMiB) + " big");

  EXPECT_GE(space().free, reserve);
  EXPECT_NE(said.find("the sandbox allows each file a command writes at most "), std::string::npos) << said;
  EXPECT_FALSE(said.starts_with("exit 0")) << said;
  std::error_code ec;
  EXPECT_LE(fs::file_size(ws_ / "big", ec), room);
}

TEST_F(DiskReserveTest, ManyWritersAtOnceAreStoppedAboveHalfTheReserveAndItSaysWhatTheyLeft) {
  const disk::Space before = space();
  const std::uint64_t reserve = disk::reserve(before.total);
  const std::string said =
      run("for i in 1 2 3 4 5 6 7 8; do head -c 1000000000 /dev/zero > w$i & done; wait; echo done");

  // What the writers left stays, so the free space now is the least the disk had.
  const disk::Space after = space();
  EXPECT_GE(after.free, reserve / 2) << after.free / kMiB << " MiB free of " << after.total / kMiB;
  EXPECT_TRUE(said.starts_with("the command was stopped because the disk that holds its workspace and Tolvet's data "
                               "is nearly full"))
      << said;
  EXPECT_NE(said.find("; what it wrote is still there: 8 files, "), std::string::npos) << said;
  EXPECT_NE(said.find(" in all, the largest w"), std::string::npos) << said;
}
