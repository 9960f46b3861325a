#pragma once

// The process's limit on open files: servers raise it once at start-up and keep their connections
// clear of it.

#include <cstddef>

namespace tolvet {

// Raises the soft open-file limit to the hard one. Returns the soft limit now in force.
std::size_t raise_open_file_limit();

// The soft open-file limit now in force.
std::size_t open_file_limit();

}  // namespace tolvet
