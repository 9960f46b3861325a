#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

// The key agents' sockets in a home folder's hidden folders, as `agent_sockets` gives them: looked
// for a few folders deep (never through a link, nor into a secret path of the home, whose mount
// hides its sockets with it) and to a bound of entries looked at, named as key agents name theirs
// ("*agent*": "S.gpg-agent", "agent.sock", "ssh-agent.socket").
//
// What a search listed is kept, each folder with its stamp from before its listing; a later look
// stats those folders and lists again only the ones whose stamp changed (an entry made, removed or
// renamed there), and those changed within the last moment before their listing (which a change in
// the same tick of the kernel's clock would leave with the same stamp). Where the bound was met, the
// home is searched whole again instead, so that what it looks at stays the same.
namespace tolvet::sandbox {

// Folders below the home folder looked through, and entries looked at.
inline constexpr int kSocketDepth = 3;
inline constexpr std::size_t kMostSocketEntries = 4000;

// The sockets in `home`'s hidden folders. Safe to call from any thread.
std::vector<std::filesystem::path> home_agent_sockets(const std::filesystem::path& home);

// The looks at `home` that listed any of its folders, in this process.
std::uint64_t home_socket_listings(const std::filesystem::path& home);

}  // namespace tolvet::sandbox
