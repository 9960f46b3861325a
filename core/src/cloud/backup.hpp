#pragma once

// Cloud backup at the maker's service: turning it on (a new key shown once as a recovery code),
// uploading a sealed archive without work folders, its status, turning it off (the copy at the
// service is deleted first), restoring from a recovery code, and the clock's daily check.

#include "backup/cloud.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "engine/engine.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tolvet::cloud_backup {

inline constexpr std::string_view kVaultName = "backup.key";
inline constexpr std::string_view kLastAtKey = "cloud_backup:last_at";
inline constexpr std::string_view kBytesKey = "cloud_backup:bytes";
// The last attempt that failed, the human's or the clock's: when, and why. A backup made clears them.
inline constexpr std::string_view kFailedAtKey = "cloud_backup:failed_at";
inline constexpr std::string_view kErrorKey = "cloud_backup:error";
inline constexpr std::chrono::seconds kTransferTimeout{300};
inline constexpr std::chrono::seconds kDeleteTimeout{30};
// A backup is due when the last one is more than this old.
inline constexpr std::chrono::seconds kDueAfter{82800};

// The key of the vault's recovery code, or nothing when cloud backup is off (also when the stored
// code does not decode).
std::optional<Secret> backup_key(Tolvet t);

// Turns cloud backup on; answers the recovery code. Refused when it is already on.
std::string enable(Tolvet t);
// {"enabled", "last_at", "bytes", "failed_at", "error"}: the last backup made, and the last attempt
// since that failed (each null when there is none).
Json status(Tolvet t);
// Uploads a sealed archive; answers {"last_at", "bytes"}. A failure is kept for `status` before it
// is thrown.
Json now(Tolvet t);
// Deletes the copy at the service and forgets the key; answers {"enabled": false}.
Json disable(Tolvet t);
// Downloads the backup of a recovery code, stages it for the next start and takes the key over;
// answers {"backup", "restart_needed": true}.
Json restore(Tolvet t, std::string_view code);

// Whether the clock should back up now, given the stored time of the last upload.
bool due(const std::optional<std::string>& last_at, clock::Time now);
// The clock's check: with cloud backup on and a backup due, makes one; a failure is kept for
// `status` and is one line on standard error ("cloud backup not made: …").
void scheduled(Tolvet t);

}  // namespace tolvet::cloud_backup
