#pragma once

// A Google sign-in run through the program: the build's Google client settings for the life of
// the object (with the token exchange sent to a loopback fake when given), reading the
// authorization address a sign-in answers, and the outcome the engine announces.

#include "connectors/providers.hpp"
#include "connectors/service_calls.hpp"
#include "engine/engine.hpp"

#include <cstdint>
#include <string>
#include <variant>

namespace tolvet::testing {

class GoogleSignInSettings {
 public:
  explicit GoogleSignInSettings(const std::string& token_url = {}) {
    oauth::BuildSettings settings;
    settings.google_client_id = "google-client";
    settings.google_desktop_secret = Secret("desktop-secret");
    oauth::set_build_settings(settings);
    if (!token_url.empty()) oauth::set_token_url("google", token_url);
  }
  ~GoogleSignInSettings() {
    oauth::set_build_settings({});
    oauth::set_token_url("google", "");
  }
  GoogleSignInSettings(const GoogleSignInSettings&) = delete;
  GoogleSignInSettings& operator=(const GoogleSignInSettings&) = delete;
};

// The state sent in an authorization address.
inline std::string state_of(const std::string& url) {
  const auto at = url.find("&state=") + 7;
  return url.substr(at, url.find('&', at) - at);
}

// The port of a direct sign-in's redirect address.
inline std::uint16_t port_of(const std::string& url) {
  const auto at = url.find("127.0.0.1%3A") + 12;
  return static_cast<std::uint16_t>(std::stoi(url.substr(at)));
}

// The next sign-in outcome the engine announced: the text of a notice, "roads" when connectors
// were added, "closed" when the channel ends first.
inline std::string sign_in_outcome(EventChannel::Receiver& events) {
  for (;;) {
    auto item = events.recv();
    if (!item) return "closed";
    if (auto* e = std::get_if<Event>(&*item)) {
      if (auto* n = std::get_if<ev::Notice>(e)) return n->text;
      if (std::holds_alternative<ev::Roads>(*e)) return "roads";
    }
  }
}

}  // namespace tolvet::testing
