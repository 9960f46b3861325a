#pragma once

// `tolvet serve` as a child of a benchmark, as people run it: on a fresh data home in a temporary
// folder, serving 127.0.0.1 on a free port (read from "running.json"), with this environment but
// its TOLVET_ variables. TOLVET_BENCH_SERVE names another build of the program to measure instead,
// for comparisons. Standard error goes to "serve.log" in the folder. The child is stopped and the
// folder removed when the object goes, or as soon as starting fails, whatever it got to (the log's
// head then goes with the error); a child that ends before it serves fails the start at once.

#include "engine/instance_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tolvet::bench {

class ServeChild {
 public:
  // Makes "/tmp/tolvet-bench-{name}-XXXXXX" with a data home ("home") and an interface folder
  // ("ui"); `seed` prepares the data home first, in this process, while TOLVET_HOME names it (and
  // TOLVET_VAULT is "file"); then `program` (unless TOLVET_BENCH_SERVE names another) serves it.
  // Throws std::runtime_error, with what went wrong, when it does not serve.
  ServeChild(const std::string& name, const std::function<void()>& seed, const std::string& program) {
    try {
      start(name, seed, program);
    } catch (...) {
      stop();
      throw;
    }
  }
  ~ServeChild() { stop(); }
  ServeChild(const ServeChild&) = delete;
  ServeChild& operator=(const ServeChild&) = delete;

  // Stops the program and starts it again on the same data home, as after a restart of the
  // computer; throws std::runtime_error, stopping everything, when it does not serve again.
  void restart() {
    end_child();
    std::error_code ec;
    std::filesystem::remove(home_ / "running.json", ec);
    try {
      spawn();
    } catch (...) {
      stop();
      throw;
    }
  }

  const std::filesystem::path& home() const { return home_; }
  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }

 private:
  // Sets a variable for the seeding, and puts back what was there before.
  struct Variable {
    Variable(const char* name, const std::string& value) : name_(name) {
      if (const char* v = std::getenv(name)) before_ = v;
      ::setenv(name, value.c_str(), 1);
    }
    ~Variable() {
      if (before_)
        ::setenv(name_, before_->c_str(), 1);
      else
        ::unsetenv(name_);
    }
    const char* name_;
    std::optional<std::string> before_;
  };

  void start(const std::string& name, const std::function<void()>& seed, const std::string& program) {
    std::string templ = "/tmp/tolvet-bench-" + name + "-XXXXXX";
    if (!::mkdtemp(templ.data())) throw std::runtime_error("no temporary folder");
    dir_ = templ;
    home_ = dir_ / "home";
    const std::filesystem::path ui = dir_ / "ui";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(ui);
    std::ofstream(ui / "index.html") << "<!doctype html><title>Wendle</title>";
    // Port 0: the bridge takes a free port and writes it into "running.json".
    std::ofstream(home_ / "settings.toml") << "[phone]\nport = 0\n";
    {
      Variable home("TOLVET_HOME", home_.string()), vault("TOLVET_VAULT", "file");
      seed();
    }
    program_ = program;
    spawn();
  }

  void spawn() {
    const std::filesystem::path ui = dir_ / "ui";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with("TOLVET_")) env.emplace_back(*e);
    env.push_back("TOLVET_HOME=" + home_.string());
    env.push_back("TOLVET_VAULT=file");
    env.push_back("TOLVET_UI_DIR=" + ui.string());
    env.push_back("TOLVET_BIND=127.0.0.1");
    const char* other = std::getenv("TOLVET_BENCH_SERVE");
    std::vector<std::string> args = {other && *other ? other : program_, "serve"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string log = (dir_ / "serve.log").string();
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int spawned = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (spawned != 0) {
      pid_ = -1;
      throw std::runtime_error(args[0] + " did not start");
    }
    // What it said goes with an error: the folder is removed.
    const auto said = [&] {
      std::ifstream in(log);
      std::stringstream text;
      text << in.rdbuf();
      return text.str().substr(0, 2000);
    };
    for (int i = 0; i < 3000; ++i) {
      std::ifstream in(home_ / "running.json");
      std::stringstream text;
      text << in.rdbuf();
      if (auto p = tolvet::parse_running_port(text.str()); p && *p != 0) {
        port_ = *p;
        return;
      }
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        const std::string how = WIFEXITED(status) ? "exited with status " + std::to_string(WEXITSTATUS(status))
                                                  : "was killed by signal " + std::to_string(WTERMSIG(status));
        throw std::runtime_error(args[0] + " " + how + " before it served; it said: " + said());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("no port in running.json; it said: " + said());
  }

  void end_child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  void stop() {
    end_child();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }

  std::filesystem::path dir_, home_;
  std::string program_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tolvet::bench
