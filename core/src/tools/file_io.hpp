#pragma once

#include "served/folder.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// The file work of the file tools and of approved file actions. Every open that must stay inside a
// folder resolves beneath it (a link, even one made after the check, cannot lead out); every other
// open refuses a link as its last part. Failures throw `Error` whose message is the operating
// system's own text.
namespace tolvet::tools {

// Where a file operation acts: an absolute path and, when the operation must stay inside a folder
// (the workspace, a folder a standing rule allows), that folder.
struct FileSpot {
  std::filesystem::path path;
  std::optional<std::filesystem::path> beneath;
  // The folder is a home folder's (a folder a standing rule allows): no link is followed beneath it,
  // and a hidden entry or a launcher there is neither opened, made nor listed.
  bool plain = false;
  // Where set, what of a plain spot's folder is there, read-only or written is what these rules
  // decide, as for a command's run served the folder (the hidden entries its repository tracks are
  // there, its settings files read as shown to the run); else no hidden entry or launcher is.
  std::shared_ptr<const platform::ServeRules> rules = nullptr;
};

// The largest file read whole.
inline constexpr std::uintmax_t kMaxFileRead = 10u << 20;

// The path with its longest existing part resolved (links followed, as `realpath` does) and the
// rest folded on the text. Never fails: a path nothing of which exists comes back folded.
std::filesystem::path real_path(const std::filesystem::path& absolute);

// The whole file as UTF-8 text. Refuses folders, devices and files larger than `kMaxFileRead`.
std::string read_text(const FileSpot& spot);
// Creates the folders above the spot's path that are missing.
void make_parents(const FileSpot& spot);
// Replaces the whole file with `content` (written beside it, flushed, renamed over it; an existing
// file keeps its permission bits). The folder above it must exist.
void write_text(const FileSpot& spot, std::string_view content);
// The folder's entries as `list_files` shows them: names in byte order, a folder (by its own type,
// a link never counts) followed by "/", ".tmp" and what a plain spot's rules keep out left out, one
// per line; "(empty)" when none is left.
std::string list_dir(const FileSpot& spot);

}  // namespace tolvet::tools
