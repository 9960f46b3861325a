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
// over its BLAKE2b-512 hash for the "ED" form) and the signature over the trusted comment; answers
// the trusted comment. Throws Error("the update's signature doesn't match", ...) when anything is off.
std::string verify_minisign(const MinisignKey& key, std::string_view data, std::string_view signature_file);

// Checks only the key id and the signature over the trusted comment of a signature file, which
// needs no data; answers the trusted comment. Throws like `verify_minisign`.
std::string trusted_comment(const MinisignKey& key, std::string_view signature_file);

// The version a release's trusted comment names: its one field "version:…" among the fields
// separated by blanks or tabs (as in "timestamp:1712000000\tfile:tolvet-app\tversion:0.2.9"). None
// when there is no such field, more than one, or an empty one.
std::optional<std::string> comment_version(std::string_view comment);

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
  // version). The version that counts is the one the signature's trusted comment names; a feed
  // whose `version` says otherwise is refused. Throws Error with the updater's text.
  std::optional<UpdateOffer> check() const;
  // Downloads the offer, checks its signature and the version it names (the offer's, strictly
  // newer than the running one) and writes it over `program` (a temporary file in the same folder,
  // flushed, renamed over). Throws Error; the old program stays on any failure.
  void install(const UpdateOffer& offer, const std::filesystem::path& program) const;

 private:
  // Refuses an offer whose signature's trusted comment does not name the offer's version.
  void check_signed_version(const UpdateOffer& offer) const;

  Options options_;
  MinisignKey key_;
};

}  // namespace tolvet::app
