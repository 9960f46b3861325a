#pragma once

#include "base/json.hpp"
#include "base/secret.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// Which login serves a connector's reads and writes: its own tokens in the vault (under its name,
// and its name with ".write") or a provider's sign-ins, and the connector as the interface sees it.
namespace tolvet::connectors {

// Whether a provider sign-in covers the connector for reading, or for writing when `write`.
bool signed_in_for(const std::filesystem::path& home, std::string_view name, bool write);

// Whether the provider's write sign-in was also granted the connector's read scope.
bool write_login_reads(const std::filesystem::path& home, std::string_view name);

// Whether the connector has a login for writing: its own write token or a write sign-in.
bool can_write(const std::filesystem::path& home, std::string_view name);

// Stores a login under `key` and drops what the caches hold for it. Throws the vault's `Error`.
void write_token(const std::filesystem::path& home, std::string_view key, const Secret& value);

// Removes the connector's read and write tokens and their cached access. Never fails.
void remove_token(const std::filesystem::path& home, std::string_view name);

// One connector as the interface shows it.
struct ConnectorView {
  std::string name;
  std::string base_url;
  std::optional<std::string> title;    // the preset's
  std::optional<std::string> sign_in;  // the provider id
  bool token = false;                  // it can read
  bool via_sign_in = false;            // it reads through a sign-in, with no token of its own
  bool write = false;

  static ConnectorView make(const std::filesystem::path& home, std::string_view name, std::string_view base_url);
};

Json to_json(const ConnectorView& view);

}  // namespace tolvet::connectors
