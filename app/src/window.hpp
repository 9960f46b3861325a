#pragma once

// The desktop window: a GTK 3 window holding one WebKitGTK view that shows the stored web
// interface from the program's own URI scheme, carries the page commands as script message
// handlers with reply, and takes the shell's events. Everything here runs on the GTK main thread,
// except `post`, which any thread may call.

#include "assets.hpp"
#include "commands.hpp"
#include "config.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>

namespace tolvet::app {

// The program's own scheme and the address of the stored page.
inline constexpr const char* kScheme = "tolvet";
inline constexpr const char* kHomeUrl = "tolvet://localhost/";

// The page's content security policy: scripts only from the stored files, connections only to
// them and to the bridge on `bridge_port` (none when 0).
std::string content_security_policy(unsigned bridge_port);

// The script put into every page of the program's scheme before its own scripts: it defines
// `window.__TOLVET_SHELL__` with `invoke(command, args)` (a promise of the answer, rejected with the
// error text) and `listen(event, handler)` (answers a function that removes the listener).
std::string page_bridge_script();

// Whether a page at `uri` may use the page commands: only the program's own scheme.
bool is_own_page(const std::string& uri);
// Whether the shell would hand `uri` to the system browser (web and mail addresses only).
bool is_external_link(const std::string& uri);

// Throws tolvet::Error when `uri` cannot be parsed as an address.
void check_target(const std::string& uri);

// The JavaScript that delivers one shell event to the page.
std::string emit_script(const std::string& name, const std::string& payload_json);

class Window {
 public:
  struct Options {
    WindowConfig config;
    AssetTable assets;
    // Runs one page command (see Commands::handle); false when the name is unknown. `page` stops
    // when the page that sent it goes (reloaded, left or its window closed).
    std::function<bool(const std::string& name, const Json& args, Reply reply, std::stop_token page)> on_command;
    // Opens an address in the system browser.
    std::function<void(const std::string& uri)> open_external;
    // Called once the window is closed by the person.
    std::function<void()> on_close;
  };

  // Creates the window and its view (not shown yet). Needs gtk_init first.
  explicit Window(Options options);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  void show();
  // Shows the stored web interface; `bridge_port` goes into its content security policy.
  void load_home(unsigned bridge_port);
  // Navigates to an address; throws tolvet::Error when it is no valid URI.
  void navigate(const std::string& uri);
  // Sends one event to the page when it is a page of the program's scheme.
  void emit(const std::string& name, const std::string& payload_json);
  // Writes a PNG of the visible page and calls `done` with an empty text or the error.
  void snapshot(const std::filesystem::path& png, std::function<void(std::string)> done);
  std::string uri() const;
  std::string title() const;
  // The title of the page shown.
  std::string page_title() const;
  // The window's current size in logical pixels.
  std::pair<int, int> size() const;
  // Asks the window for a new size (the minimum still holds).
  void resize(int width, int height);

  // Runs `fn` on the GTK main thread (from any thread).
  static void post(std::function<void()> fn);

  struct Impl;

 private:
  void load(const std::string& uri);

  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvet::app
