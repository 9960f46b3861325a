// Confined runs that meet the sandbox's bounds on processes and memory say so in their output.
#include "sandbox/run.hpp"

#include "temp_home.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

using namespace tolvet;
using namespace tolvet::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class SandboxRunTest : public HomeTest {
 protected:
  SandboxRunTest() {
    static std::mt19937_64 rng{std::random_device{}()};
    // Beside the test program rather than in /tmp, which the sandbox replaces.
    folder = fs::current_path() / ("run-" + std::to_string(::getpid()) + "-" + std::to_string(rng() % 1000000000));
    fs::create_directories(folder);
  }
  ~SandboxRunTest() override {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  fs::path folder;
};

const std::string kForkLoop = "i=0; while [ $i -lt 300 ]; do sleep 1000 & i=$((i+1)); done; echo all started";
const std::string kBigBuffer = "dd if=/dev/zero of=/dev/null bs=3G count=1 iflag=count_bytes";
const std::string kProcesses = "the sandbox allows a command at most 256 processes at once\n";
const std::string kMemory = "the sandbox allows each process of a command at most 2 GiB of memory\n";

}  // namespace

TEST_F(SandboxRunTest, ACommandThatMeetsABoundFailsWithALineSayingWhich) {
  struct Case {
    const char* mode;
    bool unconfined;
    std::string command;
    bool fails;
    std::string line;  // the line that ends standard error, or none
  };
  const Case cases[] = {
      {"seatbelt", false, kForkLoop, true, kProcesses},
      {"seatbelt", true, kForkLoop, true, kProcesses},
      {"seatbelt", false, kBigBuffer, true, kMemory},
      {"strict", false, kBigBuffer, true, kMemory},
      // A failure of another kind gets no line, nor does a run with the sandbox off.
      {"seatbelt", false, "echo no >&2; exit 1", true, ""},
      {"off", false, kBigBuffer, false, ""},
  };
  sandbox::RunOptions o;
  o.deadline = 30s;
  for (const Case& c : cases) {
    const std::string what = std::string(c.mode) + " " + c.command;
    const sandbox::Output out = sandbox::run(c.mode, c.command, folder, false, c.unconfined, o);
    EXPECT_EQ(out.code != 0, c.fails) << what << "\n" << out.stderr_text;
    EXPECT_EQ(out.stdout_text.find("all started"), std::string::npos) << what;
    if (c.line.empty()) {
      EXPECT_EQ(out.stderr_text.find("the sandbox allows"), std::string::npos) << what << "\n" << out.stderr_text;
    } else {
      EXPECT_TRUE(out.stderr_text.ends_with(c.line)) << what << "\n" << out.stderr_text;
      EXPECT_NE(out.render().find(c.line.substr(0, c.line.size() - 1)), std::string::npos) << what;
    }
  }
}
