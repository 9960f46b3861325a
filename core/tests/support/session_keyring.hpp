#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "temp_home.hpp"

namespace tolvet::testing {

// A private D-Bus session bus with a real Secret Service (gnome-keyring-daemon, started by bus
// activation) whose login keyring has no password, so it is open without a prompt or a display.
// `DBUS_SESSION_BUS_ADDRESS` points at it for the rest of the process: libsecret keeps the first bus
// it connects to, so one instance serves the whole test program and stops both daemons at exit.
class SessionKeyring {
 public:
  // The running instance, started on first use; null when it cannot be started (`why` says why).
  static SessionKeyring* get(std::string* why = nullptr);

  ~SessionKeyring();
  SessionKeyring(const SessionKeyring&) = delete;
  SessionKeyring& operator=(const SessionKeyring&) = delete;

 private:
  SessionKeyring() = default;
  void start();

  TempDir dir_;
  pid_t bus_pid_ = -1;
};

}  // namespace tolvet::testing
