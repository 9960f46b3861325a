#pragma once

// An engine whose Web Push goes to a loopback push service (trusted and reachable only through
// the engine's hooks) and whose relay is a fake cloud service, with paired phones to subscribe.

#include "engine_home.hpp"
#include "fake_cloud.hpp"
#include "fake_push.hpp"
#include "store/devices.hpp"

#include <string>

namespace tolvet::testing {

class PushHomeTest : public EngineHomeTest {
 protected:
  PushHomeTest() {
    options.hooks.push_reachable = [](const std::string& a) { return a == "127.0.0.1"; };
    options.hooks.push_ca_pem = push.cert_pem();
    write_settings(true);
  }

  // Settings with the fake service's address and its secret, and a phone address (its tunnel
  // token) when `address` is true.
  void write_settings(bool address, const std::string& phone_url = "") {
    std::string text = "[phone]\npublic_url = \"" + phone_url + "\"\n\n[cloud]\nurl = \"" + cloud.base_url() +
                       "/\"\nsecret = \"secret-9\"\ntunnel_token = \"" + (address ? "tunnel-9" : "") + "\"\n";
    write_file(home() / "settings.toml", text);
    if (engine_open) engine().reload_settings();
  }

  // A paired phone with a Web Push subscription at the fake push service.
  std::int64_t browser(const std::string& name) {
    FakeSubscription s = push.subscribe(name);
    return phone(name, PushSubscription{s.endpoint, s.p256dh, s.auth});
  }
  // A paired phone with the phone app's subscription.
  std::int64_t app(const std::string& name, const std::string& token, bool sandbox = false) {
    return phone(name, PushSubscription{(sandbox ? "apns-dev:" : "apns:") + token, "", ""});
  }
  std::int64_t phone(const std::string& name, const PushSubscription& sub) {
    engine_open = true;
    const std::int64_t id = engine().db()->device_add(name, "hash-" + name, false).id;
    engine().db()->device_set_push(id, sub);
    return id;
  }
  bool has_push(std::int64_t id) { return engine().db()->device(id)->push; }

  FakePushService push;
  FakeCloud cloud;
  bool engine_open = false;
};

}  // namespace tolvet::testing
