#pragma once

// The mode a file asked to be made with `mode` gets under this process's umask, whatever the
// account's mask is (022 on one machine, 002 or 077 on another).

#include <sys/stat.h>

namespace tolvet::testing {

inline unsigned made_mode(unsigned mode) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mode & ~static_cast<unsigned>(mask) & 0777u;
}

}  // namespace tolvet::testing
