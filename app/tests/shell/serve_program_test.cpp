// `tolvet serve` as a real child process: it serves the web interface on loopback and ends cleanly
// on SIGTERM, leaving the data home free for the next engine.

#include "bridge_client.hpp"
#include "engine/engine.hpp"
#include "patience.hpp"
#include "service_window.hpp"
#include "temp_home.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <vector>

namespace fs = std::filesystem;

namespace tolvet::app {
namespace {

using testing::HomeTest;
using testing::kPatience;
using testing::write_file;

class ServeProgram : public HomeTest {
 protected:
  ServeProgram() {
    write_file(root() / "ui" / "index.html", "<!doctype html><title>Wendle</title>");
    fs::create_directories(home());
    // Port 0: the bridge takes a free port and says which.
    write_file(home() / "settings.toml", "[phone]\nport = 0\n");
  }
  ~ServeProgram() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (err_ >= 0) ::close(err_);
  }

  // Starts the program with `args` and a small environment of its own; its standard error is read
  // through a pipe.
  void start(std::vector<std::string> args) {
    args.insert(args.begin(), TOLVET_SERVE_PROGRAM);
    std::vector<std::string> env = {"TOLVET_HOME=" + home().string(),
                                    "TOLVET_VAULT=file",
                                    "TOLVET_UI_DIR=" + (root() / "ui").string(),
                                    "TOLVET_BIND=127.0.0.1",
                                    "HOME=" + (root() / "user").string(),
                                    "XDG_STATE_HOME=" + (root() / "state").string(),
                                    "XDG_CONFIG_HOME=" + (root() / "config").string(),
                                    "PATH=/usr/bin:/bin"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    err_ = p[0];
  }

  // Starts `tolvet serve` and answers the port it says it serves on; 0, with a failure, when it
  // never says.
  std::uint16_t serve() {
    start({"serve"});
    const std::regex serving("serving the village on port ([0-9]+)");
    std::smatch m;
    const std::string err = read_err_until(serving);
    if (!std::regex_search(err, m, serving)) {
      ADD_FAILURE() << err;
      return 0;
    }
    return static_cast<std::uint16_t>(std::stoi(m[1].str()));
  }

  // Standard error until `pattern` matches it or the child closes it (bounded by `limit`).
  std::string read_err_until(const std::regex& pattern, std::chrono::milliseconds limit = kPatience) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!std::regex_search(err_text_, pattern) && std::chrono::steady_clock::now() < end) {
      pollfd pfd{err_, POLLIN, 0};
      if (::poll(&pfd, 1, 1000) <= 0) continue;
      char buf[512];
      ssize_t got = ::read(err_, buf, sizeof buf);
      if (got <= 0) break;
      err_text_.append(buf, static_cast<std::size_t>(got));
    }
    return err_text_;
  }

  // The exit status, or none when the program is still running after `limit` (it is then left for
  // the destructor to kill).
  std::optional<int> wait_exit_within(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      const pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        pid_ = -1;
        return status;
      }
      // Wakes when the child writes its last lines or closes standard error at exit.
      pollfd pfd{err_, POLLIN, 0};
      if (::poll(&pfd, 1, 100) > 0) {
        char buf[512];
        ssize_t n = ::read(err_, buf, sizeof buf);
        if (n > 0) err_text_.append(buf, static_cast<std::size_t>(n));
      }
    }
    return std::nullopt;
  }

  int wait_exit() {
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    return status;
  }

  pid_t pid_ = -1;
  int err_ = -1;
  std::string err_text_;
};

TEST_F(ServeProgram, ServesTheInterfaceAndStopsCleanlyOnSigterm) {
  const std::uint16_t port = serve();
  ASSERT_NE(port, 0);
  EXPECT_TRUE(serves_ui(port));

  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  int status = wait_exit();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(read_err_until(std::regex("stopping on SIGTERM")).find("stopping on SIGTERM"), std::string::npos);

  // The data home's lock went with it: the next engine opens.
  EngineOptions options;
  options.start_clock = false;
  Tolvet engine = Tolvet::open(Paths::resolve(), options);
  engine.shutdown();
}

TEST_F(ServeProgram, EndsOnSigtermDuringAFlood) {
  const std::uint16_t port = serve();
  ASSERT_NE(port, 0);

  // Callers that ask and never read: one sends 3,000 requests at once, the others hundreds each.
  std::vector<std::unique_ptr<testing::WsClient>> callers;
  for (int i = 0; i < 20; ++i) {
    callers.push_back(std::make_unique<testing::WsClient>(port));
    callers.back()->recv();
  }
  const std::string snapshot = Json{{"id", 1}, {"req", {{"op", "snapshot"}}}}.dump();
  const auto flood = [&](testing::WsClient& c, int n) {
    try {
      while (n-- > 0) c.send_text(snapshot);
    } catch (const std::exception&) {
      // Cut off for not reading its answers: the flood goes on from the others.
    }
  };
  flood(*callers[0], 3000);
  for (std::size_t i = 1; i < callers.size(); ++i) flood(*callers[i], 300);

  ASSERT_EQ(::kill(pid_, SIGTERM), 0);
  // A bound to catch a hang, far above the few seconds it takes.
  std::optional<int> status = wait_exit_within(kPatience);
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM: " << err_text_;
  ASSERT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST_F(ServeProgram, AnythingButServeIsAUsageError) {
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"run"}, {"serve", "now"}}) {
    start(args);
    int status = wait_exit();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_NE(read_err_until(std::regex("usage")).find("usage: tolvet serve"), std::string::npos);
    ::close(err_);
    err_ = -1;
    err_text_.clear();
  }
}

}  // namespace
}  // namespace tolvet::app
