#pragma once

// The desktop program's shell: the window, the page commands and start-up, which decides once per
// start whether this process runs the engine or shows another process's village.

#include "base/paths.hpp"
#include "bridge/server.hpp"
#include "commands.hpp"
#include "config.hpp"
#include "engine/engine.hpp"
#include "service_window.hpp"
#include "window.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolvet::app {

struct ShellOptions {
  AppConfig config;
  // The page commands' hooks; those left empty get the program's own.
  Commands::Hooks hooks;
  // The data paths (default: Paths::resolve).
  std::function<Paths()> paths;
  EngineOptions engine;
  // Hands an address to the system browser (default: the desktop's handler).
  std::function<void(const std::string& uri)> open_external;
  // Called on the main thread once start-up has settled (the engine open, or the window sent to
  // the other process), with the error text of a failed start-up or "".
  std::function<void(const std::string& failure)> on_ready;
  // Called on the start-up thread with the bridge's port once it serves, before the window loads
  // its page (and so before the page's web process starts); tests connect there.
  std::function<void(std::uint16_t port)> on_bridge;
  // The background service's side of start-up (default: the systemd user unit).
  ServiceStart service;
  // Whether a failed start-up ends the program (the program) or only reaches `on_ready` (tests).
  bool exit_on_failure = true;
};

class Shell {
 public:
  explicit Shell(ShellOptions options);
  ~Shell();

  // Shows the window and starts start-up off the main thread. Needs gtk_init and a main loop.
  void start();
  // Runs the GTK main loop until the window closes or a restart is asked for, then stops the
  // tunnel; answers whether the program should start again.
  bool run();
  // Stops the forwarder, the bridge and the engine (a bounded wait).
  void stop();
  // Ends the main loop and asks for a restart once it has ended.
  void request_restart();

  Window& window() { return *window_; }
  Commands& commands() { return *commands_; }
  std::optional<Tolvet> engine() const { return commands_->engine(); }
  std::uint16_t bridge_port() const { return bridge_port_; }

 private:
  void setup();
  void finish_in_process(Tolvet engine);

  ShellOptions options_;
  std::unique_ptr<Commands> commands_;
  std::unique_ptr<Window> window_;
  std::unique_ptr<bridge::Server> bridge_;
  std::uint16_t bridge_port_ = 0;
  std::jthread forwarder_;
  std::jthread setup_thread_;
  bool restart_ = false;
};

// Re-executes this program with the same arguments and environment, every descriptor but the
// standard three closed on exec. Answers only when the exec failed.
void restart_program(const std::vector<std::string>& args);

}  // namespace tolvet::app
