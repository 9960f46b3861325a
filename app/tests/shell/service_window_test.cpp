/*
 * Checks how a window finds the background service: reading its port, waiting for that port to
 * accept, asking whether the web interface answers there, and repairing the service or showing a
 * message when it doesn't. Real loopback sockets stand for the service, while the clock, the
 * waits, the kickstart and the install are passed in as functions. Long waits therefore cost no
 * time, and a test can count them exactly. Each fixture test first writes the server's port to the
 * settings file, since the code under test learns the port from there.
 */
#include "service_window.hpp"
#include "startup.hpp"
#include "temp_home.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace fs = std::filesystem;

namespace tolvet::app {
namespace {

using testing::HomeTest;
using testing::write_file;
using namespace std::chrono_literals;

// A loopback server on a free port that answers each connection with fixed bytes (or nothing,
// holding the connection open until the client closes it). It stops when it goes.
class RawServer {
 public:
  // The port in the zeroed address is 0, so the kernel picks a free one and getsockname reads it
  // back. The socket is already listening when the thread starts, so a client may connect as soon
  // as the constructor returns: the backlog holds it until accept.
  explicit RawServer(std::string reply, bool silent = false) : reply_(std::move(reply)), silent_(silent) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // One thread takes one connection at a time. The next caller waits in the backlog until the
    // present one has closed its end.
    thread_ = std::thread([this] {
      while (true) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // accept fails once the destructor has shut the listening socket down, and this is the
        // only way out of the loop.
        if (c < 0) return;
        char buf[256];
        ssize_t got = ::recv(c, buf, sizeof buf, 0);
        // Kept before the reply goes out, so a test that has its answer can look at what was
        // asked. A caller that connects and closes without sending a byte leaves the earlier
        // request in place.
        if (got > 0) request_.assign(buf, static_cast<std::size_t>(got));
        // A client may have gone already. Without MSG_NOSIGNAL the write would then raise SIGPIPE
        // and end the whole test program.
        if (!silent_) ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        // Held open until the client closes it.
        while (::recv(c, buf, sizeof buf, 0) > 0) {
        }
        ::close(c);
      }
    });
  }
  // The shutdown comes first because it wakes a thread blocked in accept, which closing the
  // descriptor alone doesn't do on Linux; the join would then wait forever.
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // This also waits for a connection still being served, so a client must have closed its end
    // before the server is destroyed.
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  const std::string& request() const { return request_; }

 private:
  std::string reply_;
  bool silent_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string request_;
  std::thread thread_;
};

// A port nothing listens on: bound once, then closed.
std::uint16_t closed_port() {
  // The socket never listens, and after the close the kernel refuses a loopback connection to this
  // number at once, so tests that use it don't wait for a timeout.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The order matters because each escape itself begins with a percent sign. Were "#" encoded first,
// its "%23" would turn into "%2523" in the percent step. The input "%23" must become "%2523", so
// that the page shows those three characters and not a "#".
TEST(MessagePage, EncodesPercentFirstThenNumberSpaceAndApostrophe) {
  // The colours are written with %23 because a bare "#" would start the URL's fragment and cut the
  // page off there.
  const std::string head =
      "data:text/html,<body style='background:%23161512;color:%23ddd3bb;font:17px "
      "Georgia;padding:40px;line-height:1.5;max-width:640px'>";
  EXPECT_EQ(message_page("100% #1 isn't"), head + "100%25%20%231%20isn%27t</body>");
  EXPECT_EQ(message_page("%23"), head + "%2523</body>");
  EXPECT_EQ(message_page(""), head + "</body>");
  EXPECT_EQ(message_page(kServiceMovedMessage).find(' '), head.find(' '));
}

// What a person is told to do is something this system has: a program kept out of the temporary
// folders and AppImage mounts, which the repair refuses, not a drag into a Mac's Applications folder.
TEST(MessagePage, TheMovedServiceAdviceFitsThisSystem) {
  // Only the text after the first ". " is examined, which leaves out the opening sentence and
  // keeps the advice.
  const std::string_view advice = kServiceMovedMessage.substr(kServiceMovedMessage.find(". ") + 2);
  for (std::string_view mac : {"Drag", "Applications", "Finder", ".app"})
    EXPECT_EQ(advice.find(mac), std::string_view::npos) << mac;
  for (std::string_view place : {"temporary folder", "AppImage"})
    EXPECT_NE(advice.find(place), std::string_view::npos) << place;
}

TEST(ServesUi, OnlyAComplete200StatusLineCounts) {
  struct Case {
    std::string reply;
    bool expected;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true},
      {"HTTP/1.0 200 OK\r\n\r\n", true},
      {"HTTP/1.1 200", true},  // exactly 12 bytes
      {"HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\n", false},
      {"HTTP/1.1 2", false},  // 10 bytes
      {"HTTP/1.1 200 \xff\xfe", false},
      {"HTTP/2.0 200 OK\r\n\r\n", false},
      {"SSH-2.0-OpenSSH_9.2\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    RawServer server(c.reply);
    EXPECT_EQ(serves_ui(server.port(), 2s), c.expected);
    EXPECT_EQ(server.request(), "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  }
}

// The silent server accepts and then sends nothing, so only the 50 ms limit can end that probe.
// The 5 s bound is loose on purpose: it catches a hang without failing on a slow machine.
TEST(ServesUi, APeerThatSaysNothingOrNoPeerIsNotServing) {
  RawServer silent("", true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(serves_ui(silent.port(), 50ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(serves_ui(closed_port(), 50ms));
}

// Home, settings and an installed copy of the program for one test, with parts that let a repair
// succeed. A test copies parts_ or waits_ and changes one piece to get the case it wants. The
// functions hold a pointer to the fixture, so the copies still record into slept_ and installs_.
class ServiceWindow : public HomeTest {
 protected:
  ServiceWindow() {
    paths_ = Paths::at(home());
    // Records the wait and returns at once: 75 waits of 200 ms would otherwise take 15 s.
    waits_.sleep = [this](std::chrono::milliseconds d) { slept_.push_back(d); };
    // The copy of the program lives in the test's own folder, wherever that is; the repair is told
    // that no folder is temporary, so it takes the copy for an installed one.
    app_dir_ = root() / "Wendle";
    // The running program is tolvet-app, but the one a repair hands to the installer is tolvet in
    // the same folder, so both files have to exist.
    write_file(app_dir_ / "tolvet-app", "");
    write_file(app_dir_ / "tolvet", "");
    write_file(root() / "ui" / "index.html", "<html></html>");
    parts_.exe = [this] { return app_dir_ / "tolvet-app"; };
    parts_.temporary = [] { return std::vector<fs::path>{}; };
    parts_.ui_dir = [this] { return root() / "ui"; };
    // The call is recorded before it may throw, so a failed install still shows in installs_.
    parts_.install = [this](const fs::path& program, const fs::path& ui, const std::optional<fs::path>& data_home) {
      installs_.push_back({program, ui, data_home});
      if (install_fails_) throw std::runtime_error("launchctl couldn't start the service: no");
    };
  }
  void set_port(std::uint16_t port) { write_file(paths_.settings, "[phone]\nport = " + std::to_string(port) + "\n"); }

  struct Install {
    fs::path program, ui;
    std::optional<fs::path> data_home;
  };
  Paths paths_;
  ServiceWaits waits_;
  RepairParts parts_;
  fs::path app_dir_;
  std::vector<std::chrono::milliseconds> slept_;
  std::vector<Install> installs_;
  bool install_fails_ = false;
};

// The second file isn't valid TOML, and the answer is the default port instead of an error.
TEST_F(ServiceWindow, ThePortComesFromTheSettingsElse7777) {
  set_port(8123);
  EXPECT_EQ(settings_port(paths_), 8123);
  write_file(paths_.settings, "[phone\nport = = 3\n");
  EXPECT_EQ(settings_port(paths_), 7777);
}

// One wait follows each refused try, 15 s in all. A port that accepts on the first try costs no
// wait, and accepting is all this probe asks; what the server replies is judged elsewhere.
TEST_F(ServiceWindow, ServicePortTries75TimesTwoHundredMillisecondsApart) {
  set_port(closed_port());
  PortProbe probe = service_port(paths_, waits_);
  EXPECT_FALSE(probe.accepted);
  ASSERT_EQ(slept_.size(), 75u);
  for (auto d : slept_) EXPECT_EQ(d, 200ms);

  RawServer server("HTTP/1.1 200 OK\r\n\r\n");
  set_port(server.port());
  slept_.clear();
  probe = service_port(paths_, waits_);
  EXPECT_TRUE(probe.accepted);
  EXPECT_EQ(probe.port, server.port());
  EXPECT_TRUE(slept_.empty());
}

// TMPDIR adds its folder to the fixed ones, and APPIMAGE is unset so that the environment of the
// test run can't change the answers.
TEST(RepairRefusal, TemporaryFoldersAndAppImageMountsNeverInstall) {
  testing::ScopedEnv no_appimage("APPIMAGE", std::nullopt);
  testing::ScopedEnv scratch("TMPDIR", "/scratch/ann");
  for (const char* bad : {"/tmp/x/tolvet-app", "/var/tmp/tolvet-app", "/dev/shm/w/tolvet-app",
                          "/scratch/ann/w/tolvet-app", "/tmp/.mount_WendleAb12/usr/bin/tolvet-app",
                          "/home/ann/.mount_Wendle/tolvet-app"})
    EXPECT_TRUE(repair_refusal(bad).has_value()) << bad;
  // "/tmpfiles" and "/scratch/annie" begin with the letters of a temporary folder without lying
  // inside it, so the comparison has to go by whole path components and not by string prefix.
  for (const char* good : {"/opt/Wendle/tolvet-app", "/usr/bin/tolvet-app", "/tmpfiles/tolvet-app",
                           "/scratch/annie/tolvet-app", "/home/ann/.local/bin/tolvet-app"})
    EXPECT_FALSE(repair_refusal(good).has_value()) << good;

  // The folders that count are the ones given.
  EXPECT_TRUE(repair_refusal("/srv/builds/tolvet-app", {"/srv/builds"}).has_value());
  // A list that is given replaces the machine's own folders, so /tmp passes here. The .mount_ rule
  // doesn't depend on the list and still refuses with an empty one.
  EXPECT_FALSE(repair_refusal("/tmp/x/tolvet-app", {"/srv/builds"}).has_value());
  EXPECT_TRUE(repair_refusal("/tmp/.mount_Wendle/tolvet-app", {}).has_value());
}

// The server answers 200 throughout, so a repair that went ahead would return its port. Each
// nullopt below therefore comes from the one thing that case spoils.
TEST_F(ServiceWindow, RepairRefusalsComeBeforeAnyInstall) {
  RawServer server("HTTP/1.1 200 OK\r\n\r\n");
  set_port(server.port());

  RepairParts in_tmp = parts_;
  in_tmp.exe = [] { return fs::path("/tmp/somewhere/tolvet-app"); };
  in_tmp.temporary = nullptr;  // the folders of this machine
  EXPECT_EQ(repair_service(paths_, waits_, in_tmp), std::nullopt);

  // This very copy, once its folder counts as temporary.
  RepairParts here_temporary = parts_;
  here_temporary.temporary = [this] { return std::vector<fs::path>{root()}; };
  EXPECT_EQ(repair_service(paths_, waits_, here_temporary), std::nullopt);

  RepairParts no_exe = parts_;
  no_exe.exe = [] { return std::optional<fs::path>(); };
  EXPECT_EQ(repair_service(paths_, waits_, no_exe), std::nullopt);

  fs::remove(root() / "ui" / "index.html");
  EXPECT_EQ(repair_service(paths_, waits_, parts_), std::nullopt);
  // Put back so that the next case fails for the missing program alone.
  write_file(root() / "ui" / "index.html", "<html></html>");

  fs::remove(app_dir_ / "tolvet");
  EXPECT_EQ(repair_service(paths_, waits_, parts_), std::nullopt);
  EXPECT_TRUE(installs_.empty());
}

TEST_F(ServiceWindow, ARepairInstallsForThisCopyAndWaitsForTheInterface) {
  RawServer server("HTTP/1.1 200 OK\r\n\r\n");
  set_port(server.port());
  testing::ScopedEnv data_home("TOLVET_HOME", home().string());
  EXPECT_EQ(repair_service(paths_, waits_, parts_), server.port());
  ASSERT_EQ(installs_.size(), 1u);
  EXPECT_EQ(installs_[0].program, app_dir_ / "tolvet");
  EXPECT_EQ(installs_[0].ui, root() / "ui");
  EXPECT_EQ(installs_[0].data_home, home());
  // One wait comes before the first look, even though the interface is already up.
  EXPECT_EQ(slept_, (std::vector<std::chrono::milliseconds>{200ms}));

  installs_.clear();
  testing::ScopedEnv no_home("TOLVET_HOME", std::nullopt);
  EXPECT_EQ(repair_service(paths_, waits_, parts_), server.port());
  ASSERT_EQ(installs_.size(), 1u);
  EXPECT_EQ(installs_[0].data_home, std::nullopt);

  // When the installer throws, the repair answers nothing and doesn't start waiting for a service.
  install_fails_ = true;
  slept_.clear();
  EXPECT_EQ(repair_service(paths_, waits_, parts_), std::nullopt);
  EXPECT_TRUE(slept_.empty());
}

// The port accepts but redirects, so no pass ever succeeds. Fifty waits of 200 ms make 10 s.
TEST_F(ServiceWindow, ARepairWhoseServiceNeverServesGivesUpAfterFiftyPassesOrTheDeadline) {
  RawServer redirect("HTTP/1.1 302 Found\r\n\r\n");
  set_port(redirect.port());
  EXPECT_EQ(repair_service(paths_, waits_, parts_), std::nullopt);
  EXPECT_EQ(slept_.size(), 50u);

  // A clock that moves a second per look: the 30-second limit ends the passes first.
  auto t = std::chrono::steady_clock::time_point{};
  waits_.now = [&t] { return t += 1s; };
  // Every look at the clock uses up a second however many looks a pass takes, so the test bounds
  // the number of waits and doesn't fix it.
  waits_.deadline = t + 30s;
  slept_.clear();
  EXPECT_EQ(repair_service(paths_, waits_, parts_), std::nullopt);
  EXPECT_LT(slept_.size(), 50u);
  EXPECT_GT(slept_.size(), 0u);
}

// Only the kickstart and the waits move this clock. After one kickstart of 14 s, 16 s are left for
// all the waiting before and after the repair. The total must be exactly 30 s, so no stage may
// start a fresh limit of its own.
TEST_F(ServiceWindow, TheWholeStartUpKeepsItsThirtySecondLimit) {
  // A clock that moves only while the start-up waits, and a kickstart that takes 14 s of it.
  const auto begin = std::chrono::steady_clock::time_point{};
  auto t = begin;
  ServiceStart start;
  start.waits = waits_;
  start.waits.now = [&t] { return t; };
  start.waits.sleep = [&t](std::chrono::milliseconds d) { t += d; };
  start.kickstart = [&t] { t += 14s; };
  // The port accepts but redirects; the repaired service never comes up at all.
  auto redirect = std::make_unique<RawServer>("HTTP/1.1 302 Found\r\n\r\n");
  set_port(redirect->port());
  start.repair = parts_;
  // Destroying the server inside the install makes the port refuse from then on, so the repair's
  // wait can end only by running out of time.
  start.repair.install = [&redirect](const fs::path&, const fs::path&, const std::optional<fs::path>&) {
    redirect.reset();
  };
  EXPECT_EQ(service_window_target(paths_, start), message_page(kServiceMovedMessage));
  EXPECT_EQ(t - begin, 30s);
}

TEST_F(ServiceWindow, TheWindowGoesToTheServiceOrItsRepairOrTheMessage) {
  int kicks = 0;
  ServiceStart start;
  start.waits = waits_;
  start.repair = parts_;
  start.kickstart = [&kicks] { ++kicks; };

  {
    RawServer server("HTTP/1.1 200 OK\r\n\r\n");
    set_port(server.port());
    EXPECT_EQ(service_window_target(paths_, start), service_address(server.port()));
    EXPECT_EQ(kicks, 1);
    EXPECT_TRUE(installs_.empty());
  }
  {
    RawServer redirect("HTTP/1.1 302 Found\r\n\r\n");
    set_port(redirect.port());
    // A program inside an AppImage mount makes the repair refuse, which leads to the message
    // without an install.
    start.repair.exe = [] { return fs::path("/tmp/.mount_Wendle/tolvet-app"); };
    EXPECT_EQ(service_window_target(paths_, start), message_page(kServiceMovedMessage));
    EXPECT_TRUE(installs_.empty());
  }
  // A failing kickstart is ignored; a port that never accepts leaves the window to open the village.
  start.kickstart = [] { throw std::runtime_error("no user manager"); };
  set_port(closed_port());
  slept_.clear();
  EXPECT_EQ(service_window_target(paths_, start), std::nullopt);
  EXPECT_EQ(slept_.size(), 75u);
}

}  // namespace
}  // namespace tolvet::app
