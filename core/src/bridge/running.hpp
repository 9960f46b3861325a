#pragma once

#include <cstdint>
#include <filesystem>

namespace tolvet::bridge {

// Writes "running.json" ({"pid","port"}, compact) into the data home, replacing an older one; the
// file is readable by its owner only. Tells a second instance of the program where this one listens.
void write_running(const std::filesystem::path& home, std::uint16_t port);

}  // namespace tolvet::bridge
