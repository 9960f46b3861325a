/*
 * Picks what a window loads when another process runs the village: its loopback bridge if the port
 * is known, otherwise a data URL holding the message.
 */
#include "startup.hpp"

namespace tolvet::app {

std::string service_address(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/?client=1"; }

std::string already_running_target(const AlreadyRunning& e) {
  if (e.port) return service_address(*e.port);
  std::string text;
  for (char c : AlreadyRunning::display(e.pid, e.port) + ". Close it and open Wendle again.") {
    if (c == ' ') text += "%20";
    else text.push_back(c);
  }
  return "data:text/html,<body style='background:%23161512;color:%23ddd3bb;font:16px Georgia;padding:40px'>" + text +
         "</body>";
}

}  // namespace tolvet::app
