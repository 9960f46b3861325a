#pragma once

#include <array>
#include <filesystem>
#include <string_view>
#include <vector>

// The folders that hold keys, passwords and logins. No allow rule may reach into them, and a
// command the human approved, which otherwise sees the file system as it is, finds them empty.
namespace tolvet::sandbox {

// The secret folders of the home folder, relative to it.
inline constexpr std::array<std::string_view, 14> kSecretHomeFolders = {
    "Library", ".ssh",     ".gnupg",  ".aws",    ".config",     ".tolvet-secrets", ".local/share/keyrings",
    ".password-store", ".pki", ".docker", ".kube", ".mozilla", ".thunderbird", ".local/share/Tolvet"};

// The secret folders of this computer, absolute: those of the user's home folders, the data home,
// and the session's runtime folder (/run/user/<uid>: the keyring's, the key agents' and the
// session bus's sockets). Folders that cannot be named (no home folder) are left out.
std::vector<std::filesystem::path> secret_folders();

}  // namespace tolvet::sandbox
