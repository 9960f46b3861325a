#pragma once

#include "base/json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The built-in connectors, the rules for connector names and base addresses, and the vault names
// of a connector's logins.
namespace tolvet::connectors {

// How a connector sends its login.
struct Auth {
  enum class Kind { bearer, raw, basic, sign_in };
  Kind kind = Kind::bearer;
  // For `sign_in`: the scope a read sign-in must have been granted; empty means any will do.
  std::string scope;
};

// {"kind": "bearer"}, {"kind": "raw"}, {"kind": "basic"}, {"kind": "sign_in", "scope": ...}.
Json to_json(const Auth& auth);

// One built-in connector.
struct Preset {
  std::string name;
  std::string title;
  std::string base_url;
  Auth auth;
  // Extra headers of every request of this connector; never sent to the interface.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string token_help;
  std::string example;
  // The human gives the base address (the default is a placeholder).
  bool own_address = false;
};

// The interface's form: name, title, base_url, auth, token_help, example, own_address.
Json to_json(const Preset& preset);

// The 17 presets, in their fixed order.
const std::vector<Preset>& presets();

// Google's authorization scope prefix: a Google scope is this followed by its name.
inline constexpr std::string_view kGoogleScopes = "https://www.googleapis.com/auth/";

// The preset named exactly `name` (case matters), or none.
const Preset* preset(std::string_view name);

// 1 to 40 bytes of "a"-"z", "0"-"9" and "-".
bool valid_name(std::string_view name);

// The base address, trimmed and parsed, in its normalised text form. Throws `Error`: "give the
// connector's full https address", "a connector's address must be https", "a connector's address
// can't carry a login; add the token separately".
std::string valid_base(std::string_view text);

// The vault name of a connector's write token: the name followed by ".write".
std::string write_token_name(std::string_view name);

}  // namespace tolvet::connectors
