#pragma once

// Cloud backup's own forms: the recovery code that carries the 32-byte backup key, the lookup id the
// service files a backup under, and the sealed blob ("WNDB1", a nonce, AES-256-GCM of the archive).

#include "base/secret.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvet::cloud_backup {

inline constexpr std::size_t kKeyBytes = 32;
// The symbols of a recovery code: capital letters without I and O, then the digits 2 to 9.
inline constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::string_view kMagic = "WNDB1";
// A blob is the archive plus the magic, the 12-byte nonce and the 16-byte tag.
inline constexpr std::uint64_t kBlobOverhead = 33;
// The largest blob the service keeps (20 MiB).
inline constexpr std::uint64_t kMaxBlob = 20u << 20;

// The recovery code of a key: 52 symbols in 13 groups of 4 joined with "-" (64 characters).
std::string code_of(const Secret& key);
// The key of a recovery code, in any case, with or without dashes and spaces. Throws `Error`:
// "that recovery code has a letter it can't have", "that recovery code is too short".
Secret key_of(std::string_view code);
// The service's id of the backup: 64 lower-case hex digits of SHA-256("wendle-cloud-backup-id" + key).
std::string lookup_of(const Secret& key);

// "WNDB1", a fresh nonce, then the archive encrypted under the key with its tag. Throws `Error`
// "couldn't encrypt the backup".
std::string seal(const Secret& key, std::string_view archive);
// The archive inside a blob. Throws `Error`: "that isn't a Wendle cloud backup" (too short or
// without the magic), "that recovery code doesn't unlock this backup" (the tag does not verify).
std::string open(const Secret& key, std::string_view blob);

// Refuses a blob over `kMaxBlob` with the message that names its size in whole MB.
void check_size(std::uint64_t blob_bytes);

// A fresh random key.
Secret new_key();

}  // namespace tolvet::cloud_backup
