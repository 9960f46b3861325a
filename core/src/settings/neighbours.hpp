#pragma once

// The last known answers of the neighbouring services the settings view shows: the coding-agent
// programs found on this computer and their accounts' status. A read never starts a thread, a
// program or a wait: it answers the last known value, and one background thread per set of
// neighbours asks the services again, one check after another, when a read asks about something
// new or finds the answers older than `Neighbours::refresh_every`, or when `refresh_neighbours` is
// called (a sign-in finished, a program was installed). After a refresh that changed an answer the
// watchers are called.

#include "pricing/account.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace tolvet::settings {

// The provider's last known account status: "not installed" before its first answer (the first
// read asks for one). Never waits.
accounts::Account known_account(std::string_view provider);
// The same for several providers, read at once (and first asked for in one refresh).
std::vector<accounts::Account> known_accounts(std::initializer_list<std::string_view> providers);

// The last known path of a program, searched as `Neighbours::find_cli` searches; none without a
// `find_cli`. The first read of a search runs it once on the caller's thread (a few file checks,
// no process and no thread); later reads answer the last result and the search is run again with
// the refreshes.
std::optional<std::filesystem::path> known_program(std::string_view program, std::string_view env_var,
                                                   const std::vector<std::filesystem::path>& home_dirs);

// Asks the background thread for a refresh now, without waiting for it. Does nothing without
// neighbours.
void refresh_neighbours();

// How many refreshes have finished (their watchers told) since the neighbours were last put in place.
std::uint64_t neighbour_refreshes();

// Waits until at least `count` refreshes have finished (or `limit` has passed) and answers how
// many have. For tests, which never sleep.
std::uint64_t await_neighbour_refreshes(std::uint64_t count, std::chrono::milliseconds limit);

// Calls `changed` on the refreshing thread after every refresh that changed a known answer, until
// the answered handle is dropped; dropping it waits for a call under way.
std::shared_ptr<void> watch_neighbours(std::function<void()> changed);

}  // namespace tolvet::settings
