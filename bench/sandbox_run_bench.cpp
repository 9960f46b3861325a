// One command's whole cost through `sandbox::run`, against plain bubblewrap running the same
// command (`bwrap --ro-bind / / --unshare-all true`): confined (mode "seatbelt", working in a folder of
// a home), as a standing rule runs it (unconfined, by a rule, naming a file of that folder) and
// approved (the same, approved). The four are run in turn within each iteration, so that whatever
// else the machine does weighs on each alike; each one's median is reported in milliseconds, and
// its ratio to plain bubblewrap's ("confined_x", "rule_x", "approved_x").
//
// The home is a temporary one of its own (HOME), with the person's git identity in ~/.gitconfig and
// the hidden folders a desktop account has (caches, settings, a package manager's), a few hundred
// entries in all; the data home lies beside it.
#include "sandbox/git_identity.hpp"
#include "sandbox/run.hpp"
#include "sandbox/socket_search.hpp"
#include "sandbox/view.hpp"

#include "desktop/data_home.hpp"
#include "support/figures.hpp"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using tolvet::bench::median;
using tolvet::bench::ms_since;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

struct Home {
  fs::path dir;
  fs::path human;    // HOME
  fs::path project;  // a folder of it the commands work in
  fs::path named;    // a file there the rule and approved runs name

  Home() {
    dir = tolvet::bench::place_beside("tolvet-sandbox-bench");
    human = dir / "human";
    project = human / "proj";
    named = project / "notes.txt";
    fs::create_directories(project / "src");
    write(named, "notes\n");
    for (int i = 0; i < 20; ++i) write(project / "src" / ("f" + std::to_string(i) + ".c"), "int x;\n");
    write(human / ".gitconfig", "[user]\n\tname = Ada Lovelace\n\temail = ada@example.org\n");
    write(human / ".bashrc", "# start\n");
    write(human / ".ssh" / "id_ed25519", "KEY");
    write(human / ".netrc", "machine x\n");
    for (const char* folder : {".cache/fontconfig", ".cache/pip/http", ".config/git", ".local/share/applications",
                               ".npm/_cacache/index-v5", ".mozilla/firefox/abc.default", ".vscode/extensions"})
      for (int i = 0; i < 40; ++i) write(human / folder / ("entry-" + std::to_string(i)), "x");
    tolvet::bench::use_homes(human, dir / "data");
    fs::create_directories(dir / "data");
    // A person's files are older than a moment: what was changed within the last two seconds is
    // read again at every run (`settled`).
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Home& home() {
  static Home h;
  return h;
}

// Plain bubblewrap running `true`, as a shell would start it.
void plain_bwrap() {
  const char* argv[] = {"/usr/bin/bwrap", "--ro-bind", "/", "/", "--unshare-all", "true", nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) std::abort();
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
}

enum class Kind { confined, rule, approved };

void through_run(Kind k) {
  Home& h = home();
  tolvet::sandbox::RunOptions o;
  if (k != Kind::confined) o.named = {h.named};
  o.by_rule = k == Kind::rule;
  o.approved = k == Kind::approved;
  const tolvet::sandbox::Output out = tolvet::sandbox::run("seatbelt", "true", h.project, false, k != Kind::confined, o);
  if (out.code != 0) {
    std::fprintf(stderr, "the run failed: %s\n", out.stderr_text.c_str());
    std::abort();
  }
}

// A rule run as the shell tool makes it: the rules judge the command (`open_to_rules`, whose view the
// run then takes), then it runs.
void judged_rule_run() {
  Home& h = home();
  tolvet::sandbox::RunOptions o;
  o.named = {h.named};
  o.by_rule = true;
  const std::string command = "cat " + h.named.native();
  if (!tolvet::sandbox::open_to_rules(h.project, o.named, command, tolvet::sandbox::search_path(), &o.judged))
    std::abort();
  const tolvet::sandbox::Output out = tolvet::sandbox::run("seatbelt", command, h.project, false, true, o);
  if (out.code != 0) std::abort();
}

void BM_OneCommand(benchmark::State& state) {
  home();
  // Once before timing: what a first run makes or reads once (the git identity, the layers).
  through_run(Kind::confined);
  judged_rule_run();
  through_run(Kind::approved);
  std::vector<double> plain, confined, rule, approved;
  const auto searches = [] {
    std::uint64_t n = 0;
    for (const fs::path& h : tolvet::platform::home_folders()) n += tolvet::sandbox::home_socket_listings(h);
    return n;
  };
  const std::uint64_t searched = searches(), read = tolvet::sandbox::git_identity_readings();
  for (auto _ : state) {
    auto t = Clock::now();
    plain_bwrap();
    plain.push_back(ms_since(t));
    t = Clock::now();
    through_run(Kind::confined);
    confined.push_back(ms_since(t));
    t = Clock::now();
    judged_rule_run();
    rule.push_back(ms_since(t));
    t = Clock::now();
    through_run(Kind::approved);
    approved.push_back(ms_since(t));
  }
  // What the timed runs looked up again: the looks at the homes that listed a folder again, the git
  // identity read.
  state.counters["home_listings"] = static_cast<double>(searches() - searched);
  state.counters["git_readings"] = static_cast<double>(tolvet::sandbox::git_identity_readings() - read);
  const double p = median(plain);
  state.counters["bwrap_ms"] = p;
  state.counters["confined_ms"] = median(confined);
  state.counters["rule_ms"] = median(rule);
  state.counters["approved_ms"] = median(approved);
  state.counters["confined_x"] = median(confined) / p;
  state.counters["rule_x"] = median(rule) / p;
  state.counters["approved_x"] = median(approved) / p;
  std::fprintf(stderr, "plain bwrap %.1f ms; confined %.1f ms (%.2fx), rule %.1f ms (%.2fx), approved %.1f ms (%.2fx)\n",
               p, median(confined), median(confined) / p, median(rule), median(rule) / p, median(approved),
               median(approved) / p);
}
BENCHMARK(BM_OneCommand)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace
