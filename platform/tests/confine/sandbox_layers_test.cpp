// The system's secret files take a run a few mounts, not a tree rebuilt entry by entry around them,
// and stay hidden, also when a file is renamed over one from outside while the run goes on.
#include "confine/sandbox.hpp"
#include "confine/mounts.hpp"

#include "../../../core/tests/support/patience.hpp"
#include "../as_nobody.hpp"
#include "../beside_folder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace tolvet::platform;
using tolvet::testing::BesideFolder;
using tolvet::testing::seen_as_they_are;
using tolvet::testing::test_folders_place;
using tolvet::testing::kPatience;
using tolvet::testing::write_text;

namespace {

// The system's secret files and folders a run hides (the list the sandbox's callers give), with the
// private host keys of /etc/ssh.
std::vector<fs::path> system_secrets() {
  std::vector<fs::path> out = {
      "/etc/shadow", "/etc/shadow-", "/etc/gshadow", "/etc/gshadow-", "/etc/sudoers", "/etc/sudoers.d",
      "/etc/security/opasswd", "/etc/ssl/private", "/etc/krb5.keytab", "/etc/ipsec.secrets", "/etc/wireguard",
      "/etc/ppp/chap-secrets", "/etc/ppp/pap-secrets", "/etc/NetworkManager/system-connections",
      "/etc/postfix/sasl_passwd", "/etc/ldap.secret", "/etc/docker/key.json", "/etc/mysql/debian.cnf"};
  std::error_code ec;
  for (fs::directory_iterator it("/etc/ssh", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (name.starts_with("ssh_host_") && !name.ends_with(".pub")) out.push_back(it->path());
  }
  return out;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

SandboxRun run_in(const fs::path& ws, const std::string& command, std::string path = "/usr/bin:/bin") {
  SandboxRun r;
  r.argv = {"/bin/sh", "-c", command};
  r.folder = ws;
  r.env = {{"PATH", std::move(path)}, {"HOME", ws.native()}};
  r.writable = {ws};
  r.deadline = kPatience;
  r.confinement = Confinement::network;
  return r;
}

// The mounts a plan makes at or below /etc.
std::size_t mounts_in_etc(const std::vector<Mount>& mounts) {
  return static_cast<std::size_t>(std::count_if(mounts.begin(), mounts.end(), [](const Mount& m) {
    const std::string& p = m.path.native();
    return (p == "/etc" || p.starts_with("/etc/")) && m.kind != MountKind::stand_in;
  }));
}

}  // namespace

// Hiding the system's secrets takes at most a mount for each of them and one for /etc, never one for
// each of /etc's entries; a run reads none of them, while /etc's other files are there as they are.
// As an ordinary user (nobody, when this runs as root), a secret the account cannot read anyway takes
// no mount at all.
TEST(SystemSecrets, TakeAFewMountsAndStayHidden) {
  BesideFolder ws("ws");
  std::vector<fs::path> secrets = system_secrets();
  std::size_t present = 0;
  for (const fs::path& s : secrets) present += fs::exists(s) ? 1 : 0;
  ASSERT_GT(present, 0u) << "this machine has none of the system's secrets to hide";
  const auto entries = std::distance(fs::directory_iterator("/etc"), fs::directory_iterator());
  if (!layers_usable())
    for (const fs::path& s : secrets)
      if (fs::is_regular_file(s) && ::access(s.c_str(), R_OK) == 0)
        GTEST_SKIP() << "this account reads " << s << ", which without root's layers is hidden by making /etc anew";

  SandboxRun r = run_in(ws.path, "cat /etc/shadow /etc/gshadow /etc/sudoers 2>/dev/null; cat /etc/hostname");
  r.hidden = secrets;
  const std::vector<Mount> mounts = plan_mounts(r);
  EXPECT_LE(mounts_in_etc(mounts), present + 1) << "of " << entries << " entries in /etc";
  // Each secret the account could read is hidden as the plan tells it (a folder: what it holds).
  for (const fs::path& s : secrets)
    if (fs::exists(s) && ::access(s.c_str(), R_OK) == 0) {
      EXPECT_TRUE(hidden_by(mounts, fs::is_directory(s) ? s / "key.pem" : s)) << s;
    }
  const SandboxResult res = run_sandboxed(r);
  EXPECT_EQ(res.code, 0) << res.err;
  EXPECT_EQ(res.out, read_text("/etc/hostname"));
  // The whole of bubblewrap's arguments stays near what the system's trees alone take.
  EXPECT_LT(bwrap_arguments(r, -1, -1).size(), 400u);

  if (::geteuid() != 0) return;
  // As nobody: no mount in /etc but the tree itself and what nobody could reach of the secrets.
  const std::string wrong = tolvet::testing::as_nobody([&] {
    std::string out;
    const std::vector<Mount> planned = plan_mounts(r);
    if (mounts_in_etc(planned) == 0) out += "no /etc\n";
    for (const Mount& m : planned) {
      const std::string& p = m.path.native();
      if (!p.starts_with("/etc/")) continue;
      const bool reachable = ::access(p.c_str(), R_OK) == 0 || ::access(p.c_str(), W_OK) == 0 ||
                             (fs::is_directory(m.path) && ::access(p.c_str(), X_OK) == 0);
      if (!reachable) out += p + " is mounted, which nobody can read\n";
    }
    return out;
  });
  EXPECT_EQ(wrong, "");
}

// A file renamed from outside over a hidden file of a system tree while the run goes on (as a
// package's update or `passwd` replaces one) never shows in the run, and the tree's other files stay
// there. The tree here is a program folder of the run's search path, which the run is given as it is
// given /etc.
TEST(SystemSecrets, AFileRenamedOverAHiddenOneFromOutsideNeverShows) {
  // The program folder a run is given as it is: never in a folder the run has a private one of.
  if (!seen_as_they_are()) GTEST_SKIP() << "this account can make no folder outside the temporary folders";
  BesideFolder ws("ws", test_folders_place()), tools("tools", test_folders_place());
  write_text(tools.path / "secret.conf", "SECRET-BEFORE\n");
  write_text(tools.path / "tool.conf", "tool\n");
  for (const char* fifo : {"started", "go"}) ASSERT_EQ(::mkfifo((ws.path / fifo).c_str(), 0600), 0) << fifo;
  const std::string t = tools.path.native(), w = ws.path.native();
  SandboxRun r = run_in(ws.path,
                        "cat " + t + "/secret.conf; printf x > " + w + "/started; read line < " + w + "/go; cat " + t +
                            "/secret.conf " + t + "/tool.conf; ls " + t,
                        "/usr/bin:/bin:" + t);
  r.hidden = {tools.path / "secret.conf"};
  const std::vector<Mount> mounts = plan_mounts(r);
  // The folder is given as a system tree, the case /etc is in: through a layer where this process
  // may mount one (root), else made anew around its hidden file.
  const MountKind given = layers_usable() ? MountKind::layered : MountKind::shadow_read_only;
  EXPECT_TRUE(std::any_of(mounts.begin(), mounts.end(), [&](const Mount& m) {
    return m.path == tools.path && m.kind == given;
  }));

  // Both ends held here, so that neither open waits for the run.
  const int started = ::open((ws.path / "started").c_str(), O_RDWR | O_CLOEXEC);
  const int go = ::open((ws.path / "go").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(started, 0);
  ASSERT_GE(go, 0);
  auto running = std::async(std::launch::async, [&] { return run_sandboxed(r); });
  pollfd p{started, POLLIN, 0};
  const bool ready = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) == 1;
  EXPECT_TRUE(ready) << "the run never said it started";
  // Saved the way editors and `passwd` save: a new file renamed over the old.
  write_text(tools.path / "secret.conf.new", "SECRET-AFTER\n");
  fs::rename(tools.path / "secret.conf.new", tools.path / "secret.conf");
  ASSERT_EQ(::write(go, "\n", 1), 1);
  const SandboxResult res = running.get();
  ::close(started);
  ::close(go);
  EXPECT_EQ(res.out.find("SECRET"), std::string::npos) << res.out;
  EXPECT_NE(res.out.find("tool\n"), std::string::npos) << res.out << res.err;
  EXPECT_EQ(read_text(tools.path / "secret.conf"), "SECRET-AFTER\n");
}
