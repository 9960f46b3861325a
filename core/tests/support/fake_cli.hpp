#pragma once

// The fake coding-agent program (core/tests/support/fake_cli) installed for one test: a folder of
// its own holding it as `claude`, `codex` and `gemini`, first on PATH for the life of the object,
// with the `TOLVET_*` program variables cleared. The test writes the scenario and reads the log.

#include "temp_home.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace tolvet::testing {

class FakeCli {
 public:
  FakeCli()
      : path_("PATH", dir_.path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")),
        claude_("TOLVET_CLAUDE", std::nullopt),
        codex_("TOLVET_CODEX", std::nullopt),
        gemini_("TOLVET_GEMINI", std::nullopt) {
    for (const char* name : {"claude", "codex", "gemini"})
      std::filesystem::copy_file(TOLVET_FAKE_CLI, dir_.path() / name);
  }

  const std::filesystem::path& folder() const { return dir_.path(); }
  std::filesystem::path program(const std::string& name) const { return dir_.path() / name; }

  // The steps the program plays next time (see the program's own comment).
  void scenario(const nlohmann::json& steps) const {
    write_file(dir_.path() / "scenario.json", nlohmann::json{{"steps", steps}}.dump());
  }
  // What the program wrote beside itself: "log.json", a saved MCP answer, "grandchild.pid", ...
  std::string file(const std::string& name) const { return read_file(dir_.path() / name); }
  nlohmann::json log() const { return nlohmann::json::parse(file("log.json")); }

 private:
  TempDir dir_;
  ScopedEnv path_, claude_, codex_, gemini_;
};

}  // namespace tolvet::testing
