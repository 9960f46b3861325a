#pragma once

// A fake `systemctl` for tests of the background service: a script in its own folder, put first on
// the search path, that records each call with whether the unit file existed then ("ARGS file=yes")
// and answers scripted statuses. No test reaches a real user manager.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tolvet::testing {

class FakeSystemctl {
 public:
  // `folder` is made for the script; `unit_file` is the file whose presence each call records.
  FakeSystemctl(std::filesystem::path folder, const std::filesystem::path& unit_file) : dir_(std::move(folder)) {
    std::filesystem::create_directories(dir_);
    write(dir_ / "systemctl", "#!/bin/sh\n"
                              "d='" + dir_.string() + "'\n"
                              "if [ -e '" + unit_file.string() + "' ]; then f=yes; else f=no; fi\n"
                              "printf '%s file=%s\\n' \"$*\" \"$f\" >> \"$d/calls\"\n"
                              "v=$2\n"
                              "[ -f \"$d/out-$v\" ] && cat \"$d/out-$v\"\n"
                              "[ -f \"$d/err-$v\" ] && cat \"$d/err-$v\" >&2\n"
                              "[ -f \"$d/code-$v\" ] && exit \"$(cat \"$d/code-$v\")\"\n"
                              "exit 0\n");
    std::filesystem::permissions(dir_ / "systemctl", std::filesystem::perms::owner_all);
  }

  // The folder to put first on `PATH`.
  const std::filesystem::path& folder() const { return dir_; }

  // The calls so far, oldest first, each "--user VERB ... file=yes|no".
  std::vector<std::string> calls() const {
    std::ifstream in(dir_ / "calls");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void forget_calls() const { std::filesystem::remove(dir_ / "calls"); }

  // What the next calls of `verb` ("enable", "is-active", ...) answer.
  void script(const std::string& verb, int code, const std::string& out = "", const std::string& err = "") const {
    write(dir_ / ("code-" + verb), std::to_string(code));
    write(dir_ / ("out-" + verb), out);
    write(dir_ / ("err-" + verb), err);
  }

 private:
  static void write(const std::filesystem::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::filesystem::path dir_;
};

}  // namespace tolvet::testing
