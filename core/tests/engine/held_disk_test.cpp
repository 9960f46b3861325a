// A command the human approved keeps the data home's disk reserve as the agent's own commands do.
#include "engine/held.hpp"

#include "agents_home.hpp"
#include "base/disk.hpp"
#include "base/text.hpp"
#include "patience.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <mutex>

using namespace tolvet;
using namespace tolvet::testing;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

class HeldDiskTest : public AgentsHomeTest {
 protected:
  // The hooks use members of this class, which are destroyed before the base class, so the engine
  // has to be shut down here first.
  ~HeldDiskTest() override { shut_down(); }
  HeldDiskTest() {
    open([this](EngineOptions& o) {
      o.hooks.turn_runner = inbox.runner();
      // Answers with made-up figures whatever path is asked about. Once fill_when holds, the low
      // figure is stored in space, so later calls keep reporting a full disk.
      o.hooks.disk_space = [this](const fs::path&) -> std::optional<disk::Space> {
        std::lock_guard lock(mu);
        // An empty fill_when is tested first because calling an empty std::function throws.
        if (fill_when && fill_when()) space.free = 10 * kMiB;
        return space;
      };
    });
    helper = hire("helper");
    ws = engine().workspace(helper);
  }
  // Approves a command of the helper and answers the text the helper was sent after the approval line.
  std::string approve(const std::string& command) {
    Petition p = engine().file_petition(town(), helper.id, "sandbox", command,
                                        Json{{"tool", "shell"}, {"command", command}});
    // Drops earlier messages so that the wait below is met by the answer to this approval.
    inbox.items.clear();
    engine().answer(p.id, "approve", "");
    auto items = inbox.wait_for(1);
    if (items.empty()) return "";
    const std::string& text = items[0].text;
    auto nl = text.find('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
  }

  // Guards space and fill_when, which the tests set while the engine may be calling the disk hook.
  std::mutex mu;
  disk::Space space{10 * kGiB, 100 * kGiB};
  std::function<bool()> fill_when;
  Inbox inbox;
  AgentRow helper;
  fs::path ws;
};

}  // namespace

TEST_F(HeldDiskTest, AnApprovedCommandThatFillsTheDiskIsStoppedAndSaysWhatItLeft) {
  {
    std::lock_guard lock(mu);
    // The disk fills once the command has written its file.
    fill_when = [this] {
      std::error_code ec;
      // While the file is missing, the error_code overload returns the largest value instead of
      // throwing, so this stays false until all 5000 bytes are there.
      return fs::file_size(ws / "left.bin", ec) == 5000;
    };
  }
  // The long sleep keeps the command running after its write, so it is the disk check that ends
  // it.
  const std::string out = approve("head -c 5000 /dev/zero > left.bin; sleep 100000");
  EXPECT_TRUE(out.starts_with("failed: the command was stopped because the disk that holds its workspace and "
                              "Tolvet's data is nearly full (10 MB free; 537 MB is kept free"))
      << out;
  EXPECT_TRUE(out.ends_with("; what it wrote is still there: 1 file, 5 KB: left.bin")) << out;
  const auto lines = engine().term_lines();
  ASSERT_FALSE(lines.empty());
  // The terminal's last line keeps the same explanation in its note, without the "failed: " prefix
  // the helper sees.
  EXPECT_EQ("failed: " + lines.back().note.value_or(""), out);
}

TEST_F(HeldDiskTest, NoFileOfAnApprovedCommandGrowsPastTheRoomAboveTheReserve) {
  {
    std::lock_guard lock(mu);
    // Leaves exactly 1 MiB above the reserve, so a command asking for 3000000 bytes must hit the
    // limit at 1048576.
    space.free = disk::reserve(space.total) + kMiB;
  }
  const std::string out = approve("head -c 3000000 /dev/zero > big.bin");
  EXPECT_NE(out.find("the sandbox allows each file a command writes at most " + text::exact_size(kMiB) + " now"),
            std::string::npos)
      << out;
  std::error_code ec;
  // The file is cut at the limit, not removed. A failed size lookup would give a huge value and
  // fail here too.
  EXPECT_EQ(fs::file_size(ws / "big.bin", ec), kMiB);
}
