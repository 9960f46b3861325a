#pragma once

// Finding the tunnel program and naming this computer for the service.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvet::cloud {

// Whether a found program may be run with the tunnel token: a regular file (links followed) with an
// execute bit, owned by root or this user, writable by neither its group nor others.
bool trusted_program(const std::filesystem::path& file);

// The first trusted "cloudflared" of: the running program's own folder, each absolute folder of
// `PATH` in order (empty and relative entries skipped), "/opt/homebrew/bin", "/usr/local/bin".
std::optional<std::filesystem::path> cloudflared();

// What a person without cloudflared is told: where this system gets it. Debian has no package of
// its own; Cloudflare's package for Debian puts the program on the search path.
inline constexpr std::string_view kCloudflaredMissing =
    "cloudflared is missing: install Cloudflare's cloudflared package for Debian "
    "(https://developers.cloudflare.com/cloudflare-one/connections/connect-networks/downloads/), then try again";

// The folder of the running program, when the system tells it.
std::optional<std::filesystem::path> program_folder();

// This computer's name: the pretty host name, else the host name, else "tolvet"; never empty.
std::string computer_name();

// The pretty host name from the text of "/etc/machine-info" (`PRETTY_HOSTNAME=`, with shell quoting
// undone), empty when it has none.
std::string pretty_hostname(std::string_view machine_info);

}  // namespace tolvet::cloud
