// A temporary data home with an engine open on it (no clock thread, no starter agents, secrets in a
// file), shut down and removed when the benchmark program ends.
#pragma once

#include "base/paths.hpp"
#include "engine/engine.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tolvet::bench {

class EngineHome {
 public:
  // `name` tells the temporary folders of different benchmarks apart.
  explicit EngineHome(const char* name, EngineOptions o = defaults())
      : options(std::move(o)), dir(make_home(name)), engine(open_engine(options)) {}
  EngineHome(const EngineHome&) = delete;
  EngineHome& operator=(const EngineHome&) = delete;
  ~EngineHome() {
    engine.shutdown();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Opens the engine again on the same home after `engine.shutdown()`.
  void reopen() {
    ::setenv("TOLVET_HOME", (dir / "home").c_str(), 1);
    engine = open_engine(options);
  }

  static EngineOptions defaults() {
    EngineOptions o;
    o.start_clock = false;
    return o;
  }

  EngineOptions options;
  std::filesystem::path dir;
  Tolvet engine;

 private:
  static std::filesystem::path make_home(const char* name) {
    std::string templ =
        (std::filesystem::temp_directory_path() / (std::string("tolvet-bench-") + name + "-XXXXXX")).string();
    if (!::mkdtemp(templ.data())) std::abort();
    ::setenv("TOLVET_HOME", (std::filesystem::path(templ) / "home").c_str(), 1);
    ::setenv("TOLVET_VAULT", "file", 1);
    ::unsetenv("TOLVET_STARTERS");
    return templ;
  }
  static Tolvet open_engine(const EngineOptions& o) { return Tolvet::open(Paths::resolve(), o); }
};

}  // namespace tolvet::bench
