#pragma once

// What a finished run's standard error is told beside its own words: the bound it met, why the
// sandbox refused it a path, the path its view kept out, HOME as the sandbox makes it, and a network
// it ran without. Each adds one line at most, read from the run's result and its words; besides, one
// line for each file of an allowed folder a shared mapping of was refused.

#include "sandbox/run.hpp"

#include "confine/sandbox.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvet::sandbox {

// Adds the line that names the bound the run met: the control group's count of out-of-memory kills
// tells for itself; otherwise a failed command's own words tell. `full`: the served folders whose
// disk had no room for a write of the run's, told as the person's disk rather than a bound.
void explain_bounds(Output& out, const platform::SandboxResult& res, std::uint64_t memory,
                    const std::vector<std::filesystem::path>& full);

// Adds the line that names the file size bound, where the words say a file would have grown past it.
void explain_file_size(Output& out, std::optional<std::uint64_t> file_size);

// Adds to a failed command's words why the file system refused a write, where the run's view of the
// home folders is the reason; says whether it added one.
bool explain_refusal(Output& out, std::string_view search);

// The paths a failed command's words say are missing, folded, in order, to a bound.
std::vector<std::filesystem::path> said_missing(std::string_view text);

// Adds that the sandbox kept out of the run's view the first path its words say is missing
// (`named_paths`, from `said_missing`) that the machine has or a home holds, and keeps it in
// `out.unseen`.
void explain_unseen(Output& out, const platform::SandboxRun& r, const std::vector<std::filesystem::path>& named_paths);

// Adds, where a confined command's words say a path under its HOME is missing, the home folder's
// path of that name, which a command reaches only by naming it.
void explain_home(Output& out, const platform::SandboxRun& r, const std::vector<std::filesystem::path>& named_paths);

// Adds, where a failed command's words say it found no network, that it ran without one and why.
void explain_no_network(Output& out, const std::string& why);

// Adds to a command's standard error the line that names the entries of its served folders that others
// (the person's programs) changed while one of its processes watched the folder (inotify, as node's
// fs.watch and every tool's watch mode use), which the kernel tells such a watcher nothing of.
void explain_unheard(Output& out, const std::vector<std::filesystem::path>& changed);

// Why a shared mapping of each of `refused` (files of the run's served folders, at their places) failed,
// one line each, naming the file as the person reads it ("~/proj/app.db-shm: ...").
std::vector<std::string> shared_map_lines(const std::vector<std::filesystem::path>& refused);

}  // namespace tolvet::sandbox
