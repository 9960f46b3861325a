#pragma once

// What /proc/<pid>/status says of a process, for the benches: its threads, its resident memory
// and the highest it reached.

#include <sys/types.h>

#include <fstream>
#include <string>

namespace tolvet::bench {

struct ProcStatus {
  long threads = 0;  // Threads
  long rss_kb = 0;   // VmRSS, in KiB
  long hwm_kb = 0;   // VmHWM, the highest resident size, in KiB
};

// Zeros for a process that is gone.
inline ProcStatus proc_status(pid_t pid) {
  ProcStatus s;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "Threads:") in >> s.threads;
    if (key == "VmRSS:") in >> s.rss_kb;
    if (key == "VmHWM:") in >> s.hwm_kb;
    in.ignore(1 << 12, '\n');
  }
  return s;
}

}  // namespace tolvet::bench
