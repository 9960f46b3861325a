#include "cloud/strays.hpp"

#include "cloud/locate.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tolvet::cloud {
namespace {

namespace fs = std::filesystem;

const std::string kOurs = "/opt/tolvet/cloudflared tunnel --no-autoupdate --pidfile /home/u/.local/share/Tolvet/tunnel.pid run";
const std::string kOld = "/opt/tolvet/cloudflared tunnel --no-autoupdate run";

TunnelCommands commands(bool in_program_folder) {
  return tunnel_commands("/opt/tolvet/cloudflared", "/home/u/.local/share/Tolvet/tunnel.pid",
                         in_program_folder ? "/opt/tolvet" : "/usr/lib/tolvet");
}

TEST(StrayTunnels, TheExpectedCommandLinesAreExact) {
  TunnelCommands c = commands(true);
  EXPECT_EQ(c.with_pid_file, kOurs);
  EXPECT_EQ(c.without_pid_file, kOld);
  EXPECT_TRUE(c.second_counts);
  EXPECT_FALSE(commands(false).second_counts);
}

TEST(StrayTunnels, OnlyOrphansRunningExactlyOurCommandAreStrays) {
  const std::string listing =
      "1 0 /sbin/init\n"
      "900 1 /lib/systemd/systemd --user\n"
      "100 1 " + kOurs + "\n"
      "101 900 " + kOurs + "\n"               // taken in by the user's service manager
      "102 555 " + kOurs + "\n"               // its program still runs
      "103 1 " + kOurs + "x\n"                // one character more
      "104 1 " + kOurs.substr(1) + "\n"       // one character less
      "105 1 " + kOld + "\n"                  // the old form
      "+106 +1 " + kOurs + "\n"
      "  107\t 1   " + kOurs + "  \r\n"
      "abc 1 " + kOurs + "\n"
      "4294967296 1 " + kOurs + "\n"
      "108 -1 " + kOurs + "\n"
      "109 1\n"
      "\n"
      "110 901 " + kOurs + "\n"               // 901 is no service manager
      "901 1 /usr/bin/systemd-user-helper --user\n";
  EXPECT_EQ(stray_tunnels(listing, commands(false)), (std::vector<std::uint32_t>{100, 101, 106, 107}));
  EXPECT_EQ(stray_tunnels(listing, commands(true)), (std::vector<std::uint32_t>{100, 101, 105, 106, 107}));
  EXPECT_TRUE(stray_tunnels("", commands(true)).empty());
}

TEST(StrayTunnels, TheListingShowsThisUsersProcessesWithTheirParentsAndArguments) {
  char arg0[] = "/bin/sleep", arg1[] = "61";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t child = 0;
  ASSERT_EQ(posix_spawn(&child, argv[0], nullptr, nullptr, argv, environ), 0);
  // posix_spawn returns once the new program's memory is in place, which may be before the kernel
  // has laid its arguments out in it: until then the process shows no command line, and is left
  // out. The listing is read again until it shows the child (each reading starts the whole walk anew).
  const std::string line = std::to_string(child) + " " + std::to_string(::getpid()) + " /bin/sleep 61\n";
  std::string listing = process_listing();
  for (int i = 0; i < 10000 && listing.find(line) == std::string::npos; ++i) {
    ::sched_yield();
    listing = process_listing();
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_NE(listing.find(line), std::string::npos) << listing;
  EXPECT_NE(listing.find(std::to_string(::getpid()) + " " + std::to_string(::getppid()) + " "), std::string::npos);
}

TEST(Locate, OnlyTrustedProgramsAreRunWithTheToken) {
  testing::TempDir dir;
  auto make = [&](const std::string& name, mode_t mode) {
    fs::path p = dir.path() / name;
    testing::write_file(p, "#!/bin/sh\n");
    ::chmod(p.c_str(), mode);
    return p;
  };
  EXPECT_TRUE(trusted_program(make("ok", 0755)));
  EXPECT_TRUE(trusted_program(make("mine", 0700)));
  EXPECT_FALSE(trusted_program(make("plain", 0644)));
  EXPECT_FALSE(trusted_program(make("group", 0775)));
  EXPECT_FALSE(trusted_program(make("world", 0757)));
  EXPECT_FALSE(trusted_program(dir.path()));
  EXPECT_FALSE(trusted_program(dir.path() / "missing"));
  fs::create_symlink(dir.path() / "ok", dir.path() / "link");
  EXPECT_TRUE(trusted_program(dir.path() / "link"));
}

TEST(Locate, CloudflaredIsTheFirstTrustedOneOnAbsolutePathEntries) {
  testing::TempDir dir;
  auto put = [&](const std::string& folder, mode_t mode) {
    fs::path p = dir.path() / folder / "cloudflared";
    testing::write_file(p, "#!/bin/sh\n");
    ::chmod(p.c_str(), mode);
    return p;
  };
  put("writable", 0777);
  fs::path good = put("good", 0755);
  put("later", 0755);
  put("relative", 0755);
  const std::string d = dir.path().string();
  {
    testing::ScopedEnv path("PATH", ":relative:" + d + "/none:" + d + "/writable::" + d + "/good:" + d + "/later");
    auto cwd = fs::current_path();
    fs::current_path(dir.path());
    auto found = cloudflared();
    fs::current_path(cwd);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, good);
  }
  {
    testing::ScopedEnv path("PATH", d + "/none");
    EXPECT_FALSE(cloudflared());
  }
}

TEST(Locate, TheComputerNameIsThePrettyNameThenTheHostName) {
  EXPECT_EQ(pretty_hostname("PRETTY_HOSTNAME=\"Ada's Laptop\"\nCHASSIS=laptop\n"), "Ada's Laptop");
  EXPECT_EQ(pretty_hostname("PRETTY_HOSTNAME='Loft \"Mac\"'\n"), "Loft \"Mac\"");
  EXPECT_EQ(pretty_hostname("PRETTY_HOSTNAME=Loft\\ box\n"), "Loft box");
  EXPECT_EQ(pretty_hostname("PRETTY_HOSTNAME=\"   \"\n"), "");
  EXPECT_EQ(pretty_hostname("ICON_NAME=computer\n"), "");
  EXPECT_EQ(pretty_hostname(""), "");
  EXPECT_FALSE(computer_name().empty());
}

}  // namespace
}  // namespace tolvet::cloud
