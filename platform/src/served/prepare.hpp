#pragma once

// The thread that makes folders' mounts ahead of their first runs (`prepare_served`), the clock by
// which kept mounts go, and what the served folder's tests look at and stand in for.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvet::platform::serving {

// Ends the preparations at the program's end: the one under way stops listing and its mount is kept
// as made so far, those waiting are dropped, and none is begun after.
void stop_preparing();

// Waits while `folder` is to be prepared (`prepare_served`), served so under `under`, or is being
// prepared, but on the preparations' own thread: a run there then takes the mount made for it.
void await_preparing(const std::filesystem::path& folder, bool writable, const std::filesystem::path& under);

// Moves the clock by which the mounts kept between runs go on by `by`, as though that long had passed
// with none used.
void pass_kept_time(std::chrono::seconds by);

// Has the kept mounts go as they do when the machine runs short of memory (`short_now`), or stay as
// they do while it does not, whatever the machine's is; none to look at the machine's again.
void tell_memory_short(std::optional<bool> short_now);

// The folders a mount may hold open now, its share of all mounts' (within its own bound).
std::size_t folders_share();
// The folders a mount may watch now, likewise: a watch it holds stays, one more waits for its share.
std::size_t watches_share();

// The kernel's asks for an entry's attributes, in every mount so far, answered from the real entry
// looked at anew (not from what the entry held).
std::uint64_t attributes_looked_at();

// The requests the kernel sent every mount so far, by kind (as `ServedFolder::requests` names them),
// each with its count, kinds never sent with none.
std::vector<std::pair<std::string, std::uint64_t>> requests_served();

// The entries the kernel holds now of `folder` (at its real place), the served folder itself among
// them, in every mount of it still there.
std::size_t entries_held(const std::filesystem::path& folder);

// Waits until every mount's look at the entries its last run read from is done.
void settle_refreshes();

// Has every mount made from now on be refused each watch it asks for (`true`), as where the account's
// watches are spent, or asks the kernel again (`false`).
void refuse_watches(bool refuse);

}  // namespace tolvet::platform::serving
