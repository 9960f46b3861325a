// tolvet: the background service. `tolvet serve` runs the village and the phone bridge with no
// window, serving the web interface from its folder (TOLVET_UI_DIR, else the installed one), and
// ends cleanly on SIGTERM or SIGINT. The user manager starts it from the unit that
// `service_install` writes.

#include "base/error.hpp"
#include "base/open_files.hpp"
#include "desktop/data_home.hpp"
#include "served/folder.hpp"
#include "base/paths.hpp"
#include "bridge/assets.hpp"
#include "bridge/server.hpp"
#include "dispatch/hooks.hpp"
#include "engine/engine.hpp"
#include "engine/instance_lock.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <string>

namespace {

void print_line(const std::string& line) {
  std::string l = line + "\n";
  std::fwrite(l.data(), 1, l.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "serve") != 0) {
    std::fputs("usage: tolvet serve\n", stderr);
    return 2;
  }
  // Every thread started from here on inherits the blocked set, so only sigwait below sees them.
  signal(SIGPIPE, SIG_IGN);
  // Before any thread starts: every part of the program then finds one data home.
  tolvet::platform::settle_data_home();
  tolvet::raise_open_file_limit();
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::unique_ptr<tolvet::bridge::Server> bridge;
  std::optional<tolvet::Tolvet> engine;
  try {
    tolvet::EngineOptions options;
    tolvet::dispatch::install_program_hooks(options.hooks);
    engine = tolvet::Tolvet::open(tolvet::Paths::resolve(), options);
  } catch (const std::exception& e) {
    print_line("tolvet serve: " + tolvet::error_text(e));
    return 1;
  }

  const std::uint16_t port = engine->settings().phone.port;
  tolvet::bridge::Options bo;
  bo.port = port;
  bo.assets = tolvet::bridge::default_ui_dir();
  try {
    bridge = tolvet::bridge::Server::start(*engine, std::move(bo));
    print_line("serving the village on port " + std::to_string(bridge->port()));
  } catch (const std::exception& e) {
    print_line("phone bridge not started on port " + std::to_string(port) + ": " + tolvet::error_text(e));
  }

  int sig = 0;
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  print_line(std::string("stopping on ") + (sig == SIGTERM ? "SIGTERM" : sig == SIGINT ? "SIGINT" : "SIGHUP"));

  if (bridge) bridge->stop();
  // An agent stuck in a long wait must not keep the service from ending.
  auto done = std::async(std::launch::async, [e = *engine]() mutable { e.shutdown(); });
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    print_line("the village did not stop in time; leaving it");
    // Its runs' served folders go all the same: no mount is left to the next start.
    tolvet::platform::end_served();
    std::fflush(nullptr);
    _exit(0);
  }
  bridge.reset();
  engine.reset();
  tolvet::platform::end_served();
  std::fflush(nullptr);
  _exit(0);
}
