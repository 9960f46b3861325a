// The file size bound of a run: no file the command writes grows past it, confined or not.
#include "confine/sandbox.hpp"
#include "confine/bounds.hpp"

#include "../../../core/tests/support/patience.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <utility>

using namespace tolvet::platform;
namespace fs = std::filesystem;

namespace {

// A run of `script` by the shell in the writable folder `ws`, confined as `c`.
SandboxRun shell_in(const fs::path& ws, Confinement c, const std::string& script) {
  SandboxRun r;
  r.argv = {"/bin/sh", "-c", script};
  r.folder = ws;
  r.env = {{"PATH", "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"}, {"HOME", ws.native()}};
  r.writable = {ws};
  r.deadline = tolvet::testing::kPatience;
  r.confinement = c;
  return r;
}

}  // namespace

TEST(SandboxFileSize, NoFileGrowsPastTheBoundInAnyConfinement) {
  char made[] = "/tmp/tolvet-fsize-XXXXXX";
  ASSERT_NE(::mkdtemp(made), nullptr);
  const fs::path ws = made;
  for (const Confinement c : {Confinement::none, Confinement::full, Confinement::network}) {
    SCOPED_TRACE(static_cast<int>(c));
    for (const std::optional<std::uint64_t> bound : {std::optional<std::uint64_t>(4096), std::optional<std::uint64_t>()}) {
      SandboxRun r = shell_in(ws, c, "head -c 10000 /dev/zero > f; fallocate -l 1000000 g; echo done");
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

namespace {

// "soft hard" of the limit `name` in the text of /proc/self/limits.
std::string limit(const std::string& limits, const std::string& name) {
  const auto at = limits.find(name);
  if (at == std::string::npos) return "(no line)";
  std::istringstream line(limits.substr(at + name.size(), limits.find('\n', at) - at - name.size()));
  std::string soft, hard;
  line >> soft >> hard;
  return soft + " " + hard;
}

// What `argv` prints, run as it is, and its exit status.
std::pair<std::string, int> output_of(std::vector<std::string> argv) {
  SandboxRun r;
  r.argv = std::move(argv);
  r.folder = "/";
  r.env = {{"PATH", "/usr/bin:/bin"}};
  r.deadline = tolvet::testing::kPatience;
  r.confinement = Confinement::none;
  const SandboxResult res = run_sandboxed(r);
  return {res.out + res.err, res.code};
}

}  // namespace

// The limits as the command itself reads them, whatever the confinement: its processes (confined),
// the data memory of each (confined) and a file's size.
TEST(SandboxFileSize, TheCommandRunsUnderEachLimitItsRunSets) {
  char made[] = "/tmp/tolvet-limits-XXXXXX";
  ASSERT_NE(::mkdtemp(made), nullptr);
  const fs::path ws = made;
  for (const Confinement c : {Confinement::none, Confinement::full, Confinement::network}) {
    SCOPED_TRACE(static_cast<int>(c));
    SandboxRun r = shell_in(ws, c, "cat /proc/self/limits");
    r.memory = 300ull << 20;
    r.file_size = 123457;
    const SandboxResult res = run_sandboxed(r);
    ASSERT_EQ(res.code, 0) << res.err;
    const bool confined = c != Confinement::none;
    EXPECT_EQ(limit(res.out, "Max file size"), "123457 123457") << res.out;
    if (confined) {
      EXPECT_EQ(limit(res.out, "Max processes"), "256 256") << res.out;
      EXPECT_EQ(limit(res.out, "Max data size"), std::to_string(300ull << 20) + " " + std::to_string(300ull << 20))
          << res.out;
    } else {
      EXPECT_NE(limit(res.out, "Max processes"), "256 256") << res.out;
    }
  }
  fs::remove_all(ws);
}

// The process bound holds under each shell /bin/sh may be; one that offers no such bound says so
// and runs nothing.
TEST(SandboxFileSize, TheProcessBoundTakesInEveryShellOrRunsNothing) {
  struct Case {
    std::string shell;
    std::vector<std::string> args;
  } cases[] = {
      {"/usr/bin/dash", {}},
      {"/bin/bash", {"--posix"}},
      {"/bin/bash", {}},
  };
  for (const Case& c : cases) {
    if (!fs::exists(c.shell)) continue;
    std::vector<std::string> argv{c.shell};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.insert(argv.end(), {"-c", processes_bounded() + " && cat /proc/self/limits"});
    const auto [out, status] = output_of(argv);
    EXPECT_EQ(status, 0) << c.shell << ": " << out;
    EXPECT_EQ(limit(out, "Max processes"), "256 256") << c.shell << ": " << out;
  }
  // A shell that takes neither spelling: the line, and nothing after it.
  const std::string script = processes_bounded() + " && echo ran";
  const auto [out, status] = output_of({"/bin/sh", "-c", "ulimit() { return 2; }; " + script});
  EXPECT_EQ(status, 126);
  EXPECT_TRUE(out.starts_with(kProcessesUnbounded)) << out;
  EXPECT_EQ(out.find("ran"), std::string::npos) << out;
}
