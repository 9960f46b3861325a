#include "session_keyring.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace tolvet::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";
constexpr const char* kKeyringDaemon = "/usr/bin/gnome-keyring-daemon";

void write_text(const fs::path& p, const std::string& text, mode_t mode) {
  write_file(p, text);
  ::chmod(p.c_str(), mode);
}

// The pid of the process that owns `name` on the session bus, or -1.
pid_t bus_name_owner_pid(const char* name) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return -1;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
      g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return -1;
  }
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

}  // namespace

SessionKeyring* SessionKeyring::get(std::string* why) {
  static std::unique_ptr<SessionKeyring> instance;
  static std::string failure;
  static bool tried = false;
  if (!tried) {
    tried = true;
    std::unique_ptr<SessionKeyring> k(new SessionKeyring());
    try {
      k->start();
      instance = std::move(k);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  if (!instance && why) *why = failure;
  return instance.get();
}

void SessionKeyring::start() {
  if (::access(kDbusDaemon, X_OK) != 0 || ::access(kKeyringDaemon, X_OK) != 0)
    throw std::runtime_error("dbus-daemon or gnome-keyring-daemon is not installed");
  const fs::path root = dir_.path();
  const fs::path data = root / "data";
  const fs::path run = root / "run";
  fs::create_directories(run);
  ::chmod(run.c_str(), 0700);
  fs::create_directories(data / "keyrings");
  ::chmod((data / "keyrings").c_str(), 0700);

  // A keyring without a password is kept unencrypted and opens unlocked.
  write_text(data / "keyrings" / "login.keyring",
             "[keyring]\ndisplay-name=login\nctime=0\nmtime=0\nlock-on-idle=false\nlock-after=false\n", 0600);
  write_text(data / "keyrings" / "default", "login", 0600);
  write_text(root / "services" / "org.freedesktop.secrets.service",
             std::string("[D-BUS Service]\nName=org.freedesktop.secrets\nExec=") + kKeyringDaemon +
                 " --foreground --components=secrets\n",
             0644);
  write_text(root / "bus.conf",
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig>\n"
             "  <type>session</type>\n"
             "  <listen>unix:dir=" + root.string() + "</listen>\n"
             "  <auth>EXTERNAL</auth>\n"
             "  <servicedir>" + (root / "services").string() + "</servicedir>\n"
             "  <policy context=\"default\"><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
             "<allow own=\"*\"/></policy>\n"
             "</busconfig>\n",
             0644);

  // The keyring daemon, started by the bus, inherits the bus's environment: a home of its own.
  std::vector<std::string> env_text = {
      "HOME=" + root.string(),
      "XDG_DATA_HOME=" + data.string(),
      "XDG_CONFIG_HOME=" + (root / "config").string(),
      "XDG_RUNTIME_DIR=" + run.string(),
      "PATH=/usr/bin:/bin",
  };
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::string config_arg = "--config-file=" + (root / "bus.conf").string();
  std::string print_arg = "--print-address=3";
  std::vector<char*> argv = {const_cast<char*>(kDbusDaemon), config_arg.data(), const_cast<char*>("--nofork"),
                             print_arg.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 3);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Orphans of the bus (the keyring daemon) come back to this process, which reaps them.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, kDbusDaemon, &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    throw std::runtime_error("couldn't start dbus-daemon");
  }
  bus_pid_ = pid;

  // The bus prints its address once it listens; reading blocks until then (or until it dies).
  std::string address;
  char c;
  while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n') address += c;
  ::close(pipe_fds[0]);
  if (address.empty()) throw std::runtime_error("dbus-daemon printed no address");
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}

SessionKeyring::~SessionKeyring() {
  if (bus_pid_ <= 0) return;
  // The shared connection would end this process when the bus goes away.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_object_unref(bus);
  }
  pid_t keyring_pid = bus_name_owner_pid("org.freedesktop.secrets");
  if (keyring_pid > 0) ::kill(keyring_pid, SIGTERM);
  ::kill(bus_pid_, SIGTERM);
  ::waitpid(bus_pid_, nullptr, 0);
  if (keyring_pid > 0) ::waitpid(keyring_pid, nullptr, 0);
}

}  // namespace tolvet::testing
