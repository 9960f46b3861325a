#pragma once

// Self-update: the update feed, minisign signatures (Ed25519, BLAKE2b) and installing a strictly newer
// program over the running one.

#include "config.hpp"
#include "net/http_client.hpp"
#include "settings/settings.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvet::app {

// A minisign public key: its id and the Ed25519 key.
struct MinisignKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> key{};
};

// Reads the base64 text of a minisign public-key file (a comment line, then the key). Throws Error.
MinisignKey parse_minisign_key(std::string_view base64_file);

// Checks a minisign signature file's text over `data`: the key id, the signature (over the data, or
// over its BLAKE2b-512 hash for the "ED" form) and the signature over the trusted comment. Throws
// Error("the update's signature doesn't match", ...) when anything is off.
void verify_minisign(const MinisignKey& key, std::string_view data, std::string_view signature_file);

// Whether `candidate` is a strictly newer semantic version than `current`; false when either is not
// a version.
bool newer_version(std::string_view candidate, std::string_view current);

// Whether counting is on in a settings file: false only when its top-level `usage_count` is the
// boolean false. Never fails.
bool usage_counted(const std::filesystem::path& settings);

// One update offered by the feed.
struct UpdateOffer {
  std::string version;
  std::string url;        // the new program
  std::string signature;  // base64 of its minisign signature file
};

// Whether usage counting is on for the update check: the running engine's setting, else the
// settings file of the data home, else on.
bool counting_for_update(const std::optional<Settings>& engine_settings,
                         const std::function<std::filesystem::path()>& settings_file);

class Updater {
 public:
  struct Options {
    UpdaterConfig config;
    std::string current_version;
    std::string target = "linux";
    std::string arch = "x86_64";
    std::vector<http::Header> headers;  // sent with the feed request and the download
    std::chrono::milliseconds timeout{std::chrono::seconds(300)};
    std::size_t max_download = 512u << 20;
  };

  explicit Updater(Options options);

  // Asks the feed: an offer strictly newer than the running version, or nothing (204, or no newer
  // version). Throws Error with the updater's text.
  std::optional<UpdateOffer> check() const;
  // Downloads the offer, checks its signature and writes it over `program` (a temporary file in the
  // same folder, flushed, renamed over). Throws Error; the old program stays on any failure.
  void install(const UpdateOffer& offer, const std::filesystem::path& program) const;

 private:
  Options options_;
  MinisignKey key_;
};

}  // namespace tolvet::app
