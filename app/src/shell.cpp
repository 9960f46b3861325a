/*
 * Runs the desktop program from first window to exit. The constructor fills the empty hooks and
 * builds the commands and the window; `start` shows the window and leaves the slow work to the
 * setup thread, which ends at the service's page, at another process's village, or with an engine
 * of its own plus bridge and event forwarder. Window work from the other threads goes through
 * `Window::post` to the main thread. `stop` takes all this down in order, and the destructor calls
 * it too.
 */
#include "shell.hpp"

#include "base/error.hpp"
#include "cloud/tunnel.hpp"
#include "desktop_open.hpp"
#include "dispatch/hooks.hpp"
#include "engine/instance_lock.hpp"
#include "forwarder.hpp"
#include "desktop/keep_awake.hpp"
#include "confine/spawn.hpp"
#include "notice.hpp"
#include "settings/settings.hpp"
#include "startup.hpp"
#include "updater.hpp"
#include "desktop/user_service.hpp"

#include <gtk/gtk.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>

extern char** environ;

namespace tolvet::app {

namespace {

void print_line(const std::string& line) {
  std::string l = line + "\n";
  std::fwrite(l.data(), 1, l.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

Shell::Shell(ShellOptions options) : options_(std::move(options)) {
  dispatch::install_program_hooks(options_.engine.hooks);
  if (!options_.service.installed) options_.service.installed = [] { return platform::service::installed(); };
  Commands::Hooks defaults = default_hooks();
  // A reference into `options_`, not a copy: `finish_in_process` later calls
  // `options_.hooks.getenv` and relies on the default set here. The commands are built from `h`
  // further down, so the defaults must be in place by then.
  Commands::Hooks& h = options_.hooks;
  if (!h.spawn) h.spawn = defaults.spawn;
  if (!h.getenv) h.getenv = defaults.getenv;
  if (!h.trace) h.trace = defaults.trace;
  if (!h.run) h.run = defaults.run;
  if (!h.notice) h.notice = [] { return fetch_notice(std::string(kCloudUrl)); };
  if (!h.restart) h.restart = [this] { request_restart(); };
  if (!h.reveal) h.reveal = [](const std::filesystem::path& p) { reveal_file(p); };
  if (!options_.paths) options_.paths = [] { return Paths::resolve(); };
  // Answers the version on offer, or none when nothing newer exists. With `install` it also
  // downloads the program and replaces the file before it answers; a failure throws, so no restart
  // is posted.
  if (!h.check_update)
    h.check_update = [this](bool install, const std::optional<Tolvet>& engine) -> std::optional<std::string> {
      std::optional<Settings> settings;
      if (engine) settings = Tolvet(*engine).settings();
      Updater::Options uo;
      uo.config = options_.config.updater;
      uo.current_version = options_.config.version;
      struct utsname un {};
      if (uname(&un) == 0) uo.arch = un.machine;
      // The header goes out only when counting is off. A running engine's settings decide; without
      // an engine, the settings file does.
      if (!counting_for_update(settings, [this] { return options_.paths().settings; }))
        uo.headers.push_back({"X-Wendle-Count", "no"});
      Updater updater(uo);
      auto offer = updater.check();
      if (!offer || !install) return offer ? std::optional<std::string>(offer->version) : std::nullopt;
      updater.install(*offer, std::filesystem::read_symlink("/proc/self/exe"));
      // The new program starts in place of this one; the page gets no answer.
      Window::post([this] { request_restart(); });
      return offer->version;
    };
  commands_ = std::make_unique<Commands>(h);

  Window::Options w;
  w.config = options_.config.window;
  w.assets = options_.config.assets;
  w.on_command = [this](const std::string& name, const Json& args, Reply reply, std::stop_token page) {
    return commands_->handle(name, args, std::move(reply), std::move(page));
  };
  w.open_external = options_.open_external ? options_.open_external
                                            : [](const std::string& uri) { open_in_browser(uri); };
  w.on_close = [] { gtk_main_quit(); };
  window_ = std::make_unique<Window>(std::move(w));
}

Shell::~Shell() { stop(); }

void Shell::start() {
  window_->show();
  setup_thread_ = std::jthread([this] { setup(); });
}

// Start-up runs off the main thread so that the window stays live while the engine opens; the
// page loads once the engine is registered.
void Shell::setup() {
  // Callable from either thread, since the body is posted. `_exit` skips the destructors, and with
  // them the `stop` that joins the setup thread, so the buffers are flushed by hand.
  auto fail = [this](const std::string& text) {
    Window::post([this, text] {
      if (options_.exit_on_failure) {
        print_line("Failed to setup app: " + text);
        std::fflush(nullptr);
        _exit(1);
      }
      if (options_.on_ready) options_.on_ready(text);
    });
  };
  auto go_to = [this, fail](const std::string& target) {
    Window::post([this, target, fail] {
      try {
        window_->navigate(target);
      } catch (const std::exception& e) {
        // A failed navigation counts as a failed start-up; the return keeps `on_ready` from being
        // called again with "".
        fail(error_text(e));
        return;
      }
      if (options_.on_ready) options_.on_ready("");
    });
  };

  Paths paths;
  try {
    paths = options_.paths();
  } catch (const std::exception& e) {
    fail(error_text(e));
    return;
  }

  // With the background service installed, the window shows its interface; the waits run here,
  // off the main thread, while the boot screen shows.
  if (options_.service.installed()) {
    if (auto target = service_window_target(paths, options_.service)) {
      go_to(*target);
      return;
    }
    print_line(std::string(kServiceSilent));
  }

  std::optional<Tolvet> engine;
  try {
    engine = Tolvet::open(paths, options_.engine);
  } catch (const AlreadyRunning& e) {
    // Another process running the village is no failure: the window shows that village or a
    // message, and `on_ready` gets "".
    go_to(already_running_target(e));
    return;
  } catch (const std::exception& e) {
    fail(error_text(e));
    return;
  }
  finish_in_process(*engine);
}

void Shell::finish_in_process(Tolvet engine) {
  Settings settings = engine.settings();
  const std::uint16_t port = settings.phone.port;

  if (!engine.settings().phone.public_url.empty()) platform::keep_awake(getpid());

  bridge::Options bo;
  if (auto bind = options_.hooks.getenv("TOLVET_BIND")) bo.bind = *bind;
  bo.port = port;
  bo.assets = asset_callback(options_.config.assets);
  // A bridge that can't start, say because the port is taken, is only reported: `bridge_port_`
  // stays 0 and the page loads with that.
  try {
    bridge_ = bridge::Server::start(engine, std::move(bo));
    bridge_port_ = bridge_->port();
    if (options_.on_bridge) options_.on_bridge(bridge_port_);
  } catch (const std::exception& e) {
    print_line("phone bridge not started on port " + std::to_string(port) + ": " + error_text(e));
  }

  // Each event waits until the main thread has handed it to the page, so a page that falls behind
  // leaves its events in the engine's bounded channel (and gets one "reloaded" for those lost) instead
  // of piling them up in the main loop.
  forwarder_ = std::jthread([this, rx = engine.subscribe()](std::stop_token stop) mutable {
    forward_events(std::move(rx), stop, [this, &stop](const std::string& payload) {
      struct Delivery {
        std::mutex mu;
        std::condition_variable_any cv;
        bool done = false;
      };
      // Shared because the wait below may end on a stop while the posted closure is still queued;
      // a local mutex would be gone when the closure locks it.
      auto delivery = std::make_shared<Delivery>();
      Window::post([this, payload, delivery] {
        window_->emit(kPageEvent, payload);
        {
          std::lock_guard lock(delivery->mu);
          delivery->done = true;
        }
        delivery->cv.notify_all();
      });
      std::unique_lock lock(delivery->mu);
      // Wakes for the delivery or for the stop token. Without the token `stop` could hang: it
      // joins this thread, and once the main loop has ended nothing runs the posted closure.
      delivery->cv.wait(lock, stop, [&] { return delivery->done; });
    });
  });

  // The commands get the engine before the page loads, so the page's first commands find it;
  // `stop` later takes the engine from there too.
  commands_->manage(engine);
  Window::post([this] {
    window_->load_home(bridge_port_);
    if (options_.on_ready) options_.on_ready("");
  });
}

bool Shell::run() {
  gtk_main();
  // The final exit of the event loop.
  cloud::kill_tunnel_now();
  return restart_;
}

void Shell::request_restart() {
  cloud::kill_tunnel_now();
  // Set before the loop is told to quit, as `run` answers it once `gtk_main` returns.
  restart_ = true;
  gtk_main_quit();
}

void Shell::stop() {
  // Set-up is waited for first, because that thread creates the forwarder and the bridge stopped
  // next. The engine goes last, since both work on it.
  if (setup_thread_.joinable()) setup_thread_.join();
  forwarder_.request_stop();
  if (forwarder_.joinable()) forwarder_.join();
  if (bridge_) {
    bridge_->stop();
    bridge_.reset();
  }
  if (auto engine = commands_->engine()) {
    // An agent stuck in a long wait must not keep the program from ending.
    auto done = std::async(std::launch::async, [e = *engine]() mutable { e.shutdown(); });
    done.wait_for(std::chrono::seconds(10));
    // The future of `std::async` blocks in its destructor until the shutdown returns, so after 10
    // s only `_exit` still ends the program.
    if (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      print_line("the village did not stop in time; leaving it");
      std::fflush(nullptr);
      _exit(0);
    }
  }
}

void restart_program(const std::vector<std::string>& args) {
  // `execve` takes a null-ended array of pointers; these point into the strings of `args`, which
  // outlive the call. Unflushed stdio buffers would be lost with the old process image.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(nullptr);
  // Sockets, the database and the instance lock must not reach the new program.
  platform::close_on_exec_above_standard();
  execve("/proc/self/exe", argv.data(), environ);
  print_line(std::string("Wendle could not restart: ") + std::strerror(errno));
}

}  // namespace tolvet::app
