/*
 * Replaces the tunnel hooks with counters and writes the settings and program in the constructor,
 * so a test finds everything in place at its first engine() call.
 */
#pragma once

// An engine whose settings point at a fake cloud service, with a fake cloudflared on `PATH`.

#include "engine_home.hpp"
#include "fake_cloud.hpp"
#include "temp_home.hpp"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>

namespace tolvet::testing {

class CloudTest : public EngineHomeTest {
 protected:
  CloudTest() : path_("PATH", (root() / "bin").string()) {
    options.hooks.start_tunnel = [this](const Tolvet&) { ++tunnel_starts; };
    options.hooks.stop_tunnel = [this](const Tolvet&) { ++tunnel_stops; };
    write_settings(cloud.base_url());
    write_program(root() / "bin" / "cloudflared", "#!/bin/sh\nexit 0\n");
  }
  // The hooks capture this, so the engine must stop while the counters still exist; the base
  // destructor's own shutdown would come after they are gone.
  ~CloudTest() override { shut_down(); }

  void write_settings(const std::string& url) {
    write_file(home() / "settings.toml", "[phone]\nport = 7801\n\n[cloud]\nurl = \"" + url + "/\"\n");
  }
  static void write_program(const std::filesystem::path& p, const std::string& text) {
    write_file(p, text);
    ::chmod(p.c_str(), 0755);
  }

  FakeCloud cloud;
  std::atomic<int> tunnel_starts{0}, tunnel_stops{0};

 private:
  ScopedEnv path_;
};

}  // namespace tolvet::testing
