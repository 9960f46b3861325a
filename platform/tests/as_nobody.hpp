#pragma once

// Work done as an unprivileged user (nobody) in a child process of its own, as the program runs for
// a person, by a test that runs as root; and a folder such a user can enter and write.

#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <string>

namespace tolvet::testing {

// Whether another user (nobody) can enter `path`: every folder above it lets others through. A build
// in a home folder that only its owner enters (as root's is) cannot be reached from a run as nobody.
inline bool others_can_enter(const std::filesystem::path& path) {
  if (path.empty()) return false;
  for (std::filesystem::path p = std::filesystem::absolute(path).parent_path(); p != p.root_path(); p = p.parent_path()) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
  }
  return true;
}

// A folder of its own in the system's temporary folder that any user may enter and write, for a run
// as nobody: the build's folder may lie in a home folder that only its owner enters. None when some
// folder above it keeps other users out.
struct OpenFolder {
  std::filesystem::path path;
  OpenFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tolvet-nobody-XXXXXX").native();
    if (!::mkdtemp(tmpl.data())) return;
    path = tmpl;
    std::filesystem::permissions(path, std::filesystem::perms::all);
  }
  ~OpenFolder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  OpenFolder(const OpenFolder&) = delete;
  OpenFolder& operator=(const OpenFolder&) = delete;
  bool reachable() const { return others_can_enter(path); }
};

// What `work` returned when run as nobody in a child process; "failed: " and why when the child
// could not become nobody or `work` threw. `prepare`, where given, runs first in the child, still as
// root (for work of the child's own, such as mounts in a mount namespace of its own): its false
// fails the child.
inline std::string as_nobody(const std::function<std::string()>& work, const std::function<bool()>& prepare = {}) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return "failed: no pipe";
  const int rd = p[0], wr = p[1];
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(rd);
    std::string report = "failed: could not become nobody";
    if (prepare && !prepare()) report = "failed: could not prepare the child";
    else if (::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0) {
      try {
        report = work();
      } catch (const std::exception& e) {
        report = std::string("failed: ") + e.what();
      }
    }
    for (std::size_t done = 0; done < report.size();) {
      const ssize_t n = ::write(wr, report.data() + done, report.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(wr);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(rd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(rd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return got;
}

}  // namespace tolvet::testing
