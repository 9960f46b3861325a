/*
 * Puts the process id and the given port into one JSON object and hands its text to the vault's
 * private writer.
 */
#include "bridge/running.hpp"

#include "base/json.hpp"
#include "settings/vault.hpp"

#include <unistd.h>

namespace tolvet::bridge {

void write_running(const std::filesystem::path& home, std::uint16_t port) {
  OJson j;
  j["pid"] = static_cast<std::uint64_t>(::getpid());
  j["port"] = port;
  vault::write_private(home / "running.json", json::dump(j));
}

}  // namespace tolvet::bridge
