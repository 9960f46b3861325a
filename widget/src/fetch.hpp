#pragma once

// Fetching the status document from the program's bridge on this computer.

#include "status.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace wendle {

inline constexpr std::uint16_t kDefaultPort = 7777;
inline constexpr std::chrono::milliseconds kFetchTimeout{4000};

// The program's data home: TOLVET_HOME, else $XDG_DATA_HOME/Tolvet, else ~/.local/share/Tolvet.
std::filesystem::path data_home();

// The port the running program's bridge listens on, from "running.json" in the data home; 7777
// when the file is missing or unreadable.
std::uint16_t bridge_port(const std::filesystem::path& home);

// "http://127.0.0.1:<port>/widget.json".
std::string status_url(std::uint16_t port);

// One GET of the document, its Host header naming the port, with nothing taken from a cache;
// the body when one arrived within `timeout` (whatever the status), else nothing.
std::optional<std::string> fetch_body(std::uint16_t port, std::chrono::milliseconds timeout = kFetchTimeout);

// The fetched and decoded status, or nothing.
std::optional<Status> fetch_status(std::uint16_t port, std::chrono::milliseconds timeout = kFetchTimeout);

}  // namespace wendle
