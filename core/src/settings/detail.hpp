#pragma once

#include <toml++/toml.h>

// Helpers shared by the settings files; not for other modules.
namespace tolvet::settings_detail {

// Overwrites every string value under `node` with zeros (parsed settings may hold secrets).
void wipe_strings(toml::node& node) noexcept;

}  // namespace tolvet::settings_detail
