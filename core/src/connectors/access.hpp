#pragma once

#include "base/secret.hpp"
#include "connectors/providers.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

// Access tokens of stored sign-ins: from memory while they are good, else from the stored grant,
// refreshed when it has run out.
namespace tolvet::oauth {

// The access token of the grant stored under `login`. A stored token is never taken in the last
// 120 seconds of its life; a grant past that is refreshed (directly, or through the broker) and a
// rotated refresh token written back. One refresh runs per login at a time: a second caller waits
// for it and takes its token. Throws `Error` with the sentence that says where to fix it.
Secret access(const std::filesystem::path& home, std::string_view login, const std::optional<Broker>& broker);

// How long a token is kept in memory, in seconds: its life left less 120 seconds, between 60 and
// 3600; 3600 without an expiry.
std::int64_t cache_seconds(std::optional<std::int64_t> expires_at, std::int64_t now);

}  // namespace tolvet::oauth
