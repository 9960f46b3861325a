// scripts/phone-access.sh against a real engine and bridge: with stand-ins for `tailscale` and
// `cloudflared` on its search path it serves the bridge's port (read from running.json) and stores
// the address through the settings request; without either, or with wrong arguments, it says why.

#include "bridge_fixture.hpp"
#include "patience.hpp"
#include "cli/lines.hpp"
#include "confine/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>

using namespace tolvet;
using namespace tolvet::testing;
namespace fs = std::filesystem;

namespace {

struct Ran {
  int code = -1;
  std::string out, err;
};

class PhoneAccessTest : public BridgeTest {
 protected:
  PhoneAccessTest() {
    // Only these programs and the stand-ins are on the script's search path, so a real tailscale
    // or cloudflared on this machine is never run.
    fs::create_directories(tools());
    for (const char* name : {"bash", "python3", "cat", "mkdir", "nohup", "setsid"}) {
      for (const char* dir : {"/usr/bin/", "/bin/"}) {
        std::error_code ec;
        if (fs::exists(std::string(dir) + name, ec)) {
          fs::create_symlink(std::string(dir) + name, tools() / name);
          break;
        }
      }
    }
    fs::create_directories(user());
  }

  fs::path tools() const { return root() / "tools"; }
  fs::path user() const { return root() / "user"; }
  fs::path log() const { return root() / "calls.log"; }
  std::string calls() const { return fs::exists(log()) ? read_file(log()) : std::string(); }

  // A stand-in program: records "name args" in the log, then runs `body` (sh).
  void fake(const std::string& name, const std::string& body) {
    const fs::path p = tools() / name;
    write_file(p, "#!/bin/sh\nprintf '%s\\n' \"" + name + " $*\" >> '" + log().string() + "'\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
  }
  void fake_tailscale(const std::string& serve_exit = "0") {
    fake("tailscale",
         "case \"$1\" in\n"
         "  status) printf '%s' '{\"Self\":{\"DNSName\":\"wendle-box.tail1234.ts.net.\"}}' ;;\n"
         "  serve) exit " + serve_exit + " ;;\n"
         "esac");
  }
  // Its "tunnel run" also writes to the pipe `started()`, since it runs on after the script ends.
  void fake_cloudflared() {
    fake("cloudflared", "[ \"$2\" = info ] && exit 1\n[ \"$2\" = run ] && printf started > '" + started().string() +
                            "'\nexit 0");
    write_file(user() / ".cloudflared" / "cert.pem", "cert");
  }
  fs::path started() const { return root() / "started"; }
  // Waits (at most the tests' patience) until a program writes to the pipe `started()`, which is opened
  // for reading first.
  struct Pipe {
    explicit Pipe(const fs::path& p) {
      ::mkfifo(p.c_str(), 0600);
      fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK);
    }
    ~Pipe() {
      if (fd >= 0) ::close(fd);
    }
    bool wait() {
      const auto until = std::chrono::steady_clock::now() + kPatience;
      while (fd >= 0 && std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        char c;
        if (::read(fd, &c, 1) == 1) return true;
      }
      return false;
    }
    int fd = -1;
  };

  Ran run(const std::vector<std::string>& args, std::optional<fs::path> data_home = std::nullopt) {
    platform::ProcessSpec spec;
    spec.argv = {TOLVET_PHONE_ACCESS};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = {{"PATH", tools().string()},
                {"HOME", user().string()},
                {"LANG", "C.UTF-8"},
                {"TOLVET_HOME", (data_home ? *data_home : home()).string()},
                {"XDG_STATE_HOME", (root() / "state").string()}};
    spec.folder = root();
    platform::Process child = platform::Process::start(spec);
    claude_code::Output out = claude_code::read_lines(child, nullptr);
    Ran r;
    r.code = child.wait();
    r.out = out.out;
    r.err = out.err;
    return r;
  }

  std::string public_url() { return Tolvet(engine).settings().phone.public_url; }
  std::string target() const { return "http://127.0.0.1:" + std::to_string(port()); }
};

TEST_F(PhoneAccessTest, TailscaleServesThePortAndTheAddressIsStored) {
  start();
  fake_tailscale();
  // Tailscale is the choice without arguments, and by name.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"tailscale"}}) {
    fs::remove(log());
    Ran r = run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(calls(), "tailscale status --json\ntailscale serve --bg --https=443 " + target() + "\n");
    EXPECT_TRUE(r.out.starts_with("Phones now reach Wendle at https://wendle-box.tail1234.ts.net (stored as the "
                                  "phone address, [phone] public_url).\n"))
        << r.out;
    EXPECT_EQ(public_url(), "https://wendle-box.tail1234.ts.net");
  }
  EXPECT_NE(read_file(home() / "settings.toml").find("public_url = \"https://wendle-box.tail1234.ts.net\""),
            std::string::npos);
}

TEST_F(PhoneAccessTest, CloudflareRoutesTheNameAndRunsTheTunnel) {
  start();
  fake_cloudflared();
  Pipe tunnel(started());
  Ran r = run({"cloudflare", "Phone.Example.com"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(public_url(), "https://phone.example.com");
  EXPECT_TRUE(r.out.starts_with("Phones now reach Wendle at https://phone.example.com")) << r.out;
  // The tunnel starts in its own session and outlives the script, so its call may come later.
  ASSERT_TRUE(tunnel.wait());
  const std::string run_line = "cloudflared tunnel run --url " + target() + " wendle\n";
  EXPECT_EQ(calls(), "cloudflared tunnel info wendle\ncloudflared tunnel create wendle\n"
                     "cloudflared tunnel route dns --overwrite-dns wendle phone.example.com\n" + run_line);
}

TEST_F(PhoneAccessTest, SaysWhyWhenItCannot) {
  start();
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::vector<std::string> args;
    int code;
    std::string err_start;
  };
  const fs::path nowhere = root() / "no-home";
  const Case cases[] = {
      {"neither program", [] {}, {}, 1,
       "Neither tailscale nor cloudflared is installed, so there is nothing to serve the bridge with.\nInstall one"},
      {"tailscale asked for but missing", [] {}, {"tailscale"}, 1, "Neither tailscale nor cloudflared is installed"},
      {"cloudflared without a name", [this] { fake_cloudflared(); }, {}, 1,
       "cloudflared needs the address to serve, a name in your Cloudflare zone:\n"
       "  scripts/phone-access.sh cloudflare phone.example.com\n"},
      {"not signed in to Cloudflare", [this] { fake("cloudflared", "exit 0"); }, {"cloudflare", "phone.example.com"}, 1,
       "cloudflared is not signed in to Cloudflare: run \"cloudflared tunnel login\", then run this again.\n"},
      {"no host name", [this] { fake_cloudflared(); }, {"cloudflare", "not a host"}, 1,
       "\"not a host\" is not a host name: give one in your Cloudflare zone, like phone.example.com.\n"},
      {"serving refused", [this] { fake_tailscale("1"); }, {"tailscale"}, 1,
       "tailscale could not serve " + target() + ": turn on HTTPS certificates for your tailnet"},
      {"an unknown way", [] {}, {"ngrok"}, 2, "usage: scripts/phone-access.sh "},
      {"cloudflare without a name", [] {}, {"cloudflare"}, 2, "usage: scripts/phone-access.sh "},
      {"too many arguments", [] {}, {"tailscale", "x"}, 2, "usage: scripts/phone-access.sh "},
  };
  for (const Case& c : cases) {
    fs::remove_all(tools() / "tailscale");
    fs::remove_all(tools() / "cloudflared");
    fs::remove_all(user() / ".cloudflared");
    fs::remove(log());
    c.prepare();
    Ran r = run(c.args);
    EXPECT_EQ(r.code, c.code) << c.what << "\n" << r.out << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << c.what << "\n" << r.err;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(public_url(), "") << c.what;
  }

  // Without a running program there is no port to serve.
  fake_tailscale();
  fs::remove(log());
  Ran r = run({"tailscale"}, nowhere);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Wendle is not running on this data home (no readable running.json in " + nowhere.string() +
                       "): start it with scripts/run, then run this again.\n");
  EXPECT_EQ(calls(), "");

  Ran help = run({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(help.out.starts_with("usage: scripts/phone-access.sh ")) << help.out;
}

}  // namespace
