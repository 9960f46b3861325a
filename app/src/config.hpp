#pragma once

// The application configuration: identity, the window `main`, the self-updater and the stored web
// interface. Built once at start-up and read-only afterwards.

#include "assets.hpp"

#include <cstdint>
#include <string>

namespace tolvet::app {

struct WindowConfig {
  std::string label = "main";
  std::string title = "Wendle";
  int width = 1440;
  int height = 900;
  int min_width = 1100;
  int min_height = 680;
  bool dark = true;
  // #161512
  std::uint8_t bg_red = 22, bg_green = 21, bg_blue = 18, bg_alpha = 255;
};

struct UpdaterConfig {
  // "{{target}}", "{{arch}}" and "{{current_version}}" are filled in at each check.
  std::string endpoint;
  // Base64 of a minisign public-key file (a comment line, then the key).
  std::string pubkey;
};

struct AppConfig {
  std::string product_name = "Wendle";
  std::string version = "0.2.8";
  std::string identifier = "org.orvane.tolvet.desktop";
  std::string package_name = "tolvet-app";
  std::string description = "Wendle: a small village of AI agents on your desktop";
  std::string dev_url = "http://localhost:5173";
  WindowConfig window;
  UpdaterConfig updater;
  AssetTable assets;
};

// The maker's update feed and release key; `TOLVET_UPDATE_ENDPOINT` (over https only) and
// `TOLVET_UPDATE_PUBKEY` replace them.
inline constexpr const char* kUpdateEndpoint =
    "https://cloud.wendle.app/v1/updates/{{target}}/{{arch}}/{{current_version}}";

// The update feed's address template: `from_env` (`TOLVET_UPDATE_ENDPOINT`) when it is an https
// address, else the maker's. A feed over plain HTTP could be answered by anyone on the way.
std::string update_endpoint(const char* from_env);

// Builds the configuration with the stored table.
AppConfig build_config();

// Fills the update feed template.
std::string update_url(const std::string& tmpl, const std::string& target, const std::string& arch,
                       const std::string& version);

}  // namespace tolvet::app
