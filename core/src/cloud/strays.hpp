#pragma once

// Tunnel children left behind by a run of the program that crashed: found in the process listing
// by their exact command line and their orphaned parent, and asked to end.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tolvet::cloud {

// The two command lines a tunnel of ours runs with: with the pid file, and the older form without it.
struct TunnelCommands {
  std::string with_pid_file;
  std::string without_pid_file;
  // Whether the form without the pid file counts as ours (cloudflared lies in the program's own folder).
  bool second_counts = false;
};

TunnelCommands tunnel_commands(const std::filesystem::path& cloudflared, const std::filesystem::path& pid_file,
                               const std::filesystem::path& program_folder);

// The process ids of stray tunnels in a listing of "pid ppid command" lines, in listing order: the
// command equals one of the expected lines exactly, and the parent is 1 or the user's own
// "systemd --user" (which takes in the orphans of a desktop session). Lines that do not read as
// two unsigned 32-bit numbers and a command are skipped.
std::vector<std::uint32_t> stray_tunnels(std::string_view listing, const TunnelCommands& commands);

// This user's processes from /proc as "pid ppid command" lines (arguments joined by blanks).
std::string process_listing();

// Sends SIGTERM to every stray tunnel and answers how many were found.
std::size_t reap_stray_tunnels(const std::filesystem::path& cloudflared, const std::filesystem::path& pid_file);

}  // namespace tolvet::cloud
