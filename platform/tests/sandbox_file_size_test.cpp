// The file size bound of a run: no file the command writes grows past it, confined or not.
#include "sandbox.hpp"
#include "sandbox_bounds.hpp"

#include "../../core/tests/support/patience.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

using namespace tolvet::platform;
namespace fs = std::filesystem;

TEST(SandboxFileSize, NoFileGrowsPastTheBoundInAnyConfinement) {
  char made[] = "/tmp/tolvet-fsize-XXXXXX";
  ASSERT_NE(::mkdtemp(made), nullptr);
  const fs::path ws = made;
  for (const Confinement c : {Confinement::none, Confinement::full, Confinement::network}) {
    SCOPED_TRACE(static_cast<int>(c));
    for (const std::optional<std::uint64_t> bound : {std::optional<std::uint64_t>(4096), std::optional<std::uint64_t>()}) {
      SandboxRun r;
      r.argv = {"/bin/sh", "-c", "head -c 10000 /dev/zero > f; fallocate -l 1000000 g; echo done"};
      r.folder = ws;
      r.env = {{"PATH", "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"}, {"HOME", ws.native()}};
      r.writable = {ws};
      r.deadline = tolvet::testing::kPatience;
      r.confinement = c;
      r.file_size = bound;
      const SandboxResult res = run_sandboxed(r);
      EXPECT_EQ(res.out, "done\n");
      std::error_code ec;
      EXPECT_EQ(fs::file_size(ws / "f", ec), bound ? 4096u : 10000u);
      EXPECT_EQ(fs::file_size(ws / "g", ec), bound ? 0u : 1000000u);
      if (bound) {
        EXPECT_NE(res.err.find("File size limit exceeded"), std::string::npos) << res.err;
      }
      fs::remove(ws / "f", ec);
      fs::remove(ws / "g", ec);
    }
  }
  fs::remove_all(ws);
}

TEST(SandboxFileSize, TheBoundIsOneMoreLimitOfTheArgumentVector) {
  EXPECT_EQ(bounded({"/bin/true"}, 100, 7),
            (std::vector<std::string>{kPrlimit, "--nproc=256", "--data=100", "--fsize=7", "--", "/bin/true"}));
  EXPECT_EQ(bounded({"/bin/true"}, 100), (std::vector<std::string>{kPrlimit, "--nproc=256", "--data=100", "--", "/bin/true"}));
  EXPECT_EQ(file_size_bounded({"/bin/true"}, 7), (std::vector<std::string>{kPrlimit, "--fsize=7", "--", "/bin/true"}));
  EXPECT_EQ(file_size_bounded({"/bin/true"}, std::nullopt), (std::vector<std::string>{"/bin/true"}));
}
