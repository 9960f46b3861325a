// What a served folder's rules cost where its repository is large: a question about a hidden name
// (which looks at the index's state each time) with the index as it was, and with an index that
// changed since (which reads it whole again with libgit2); and the index as a run's git reads it,
// the tracked entries it is not shown marked unchanged.

#include "sandbox/home_rules.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;

namespace {

// A repository whose index tracks `files` plain paths and a few hidden ones, none of them on the disk.
struct Repository {
  fs::path dir;
  explicit Repository(int files) {
    std::string tmpl = (fs::temp_directory_path() / "tolvet-rules-bench-XXXXXX").native();
    dir = ::mkdtemp(tmpl.data());
    const fs::path list = dir / "entries";
    {
      std::ofstream out(list);
      const std::string empty = "100644 e69de29bb2d1d6434b8b29ae775ad8c2e48c5391\t";
      for (int i = 0; i < files; ++i) out << empty << "src/m" << i / 100 << "/f" << i << ".c\n";
      out << empty << ".editorconfig\n" << empty << ".github/workflows/ci.yml\n" << empty << ".env.production\n";
    }
    const std::string at = "cd '" + dir.native() + "' && ";
    if (std::system((at + "git init -q repo && cd repo && git update-index --index-info < ../entries").c_str()) != 0)
      std::abort();
  }
  ~Repository() { fs::remove_all(dir); }
  fs::path repo() const { return dir / "repo"; }
};

void HiddenNameAsked(benchmark::State& state) {
  Repository r(static_cast<int>(state.range(0)));
  const tolvet::sandbox::HomeRules rules(fs::path("projects/app"), r.repo());
  const std::vector<std::string_view> parts{".github", "workflows", "ci.yml"};
  if (rules.reach(-1, parts) != tolvet::platform::Reach::write) state.SkipWithError("the tracked entry is not shown");
  for (auto _ : state) benchmark::DoNotOptimize(rules.reach(-1, parts));
}
BENCHMARK(HiddenNameAsked)->Arg(1000)->Arg(100000);

void IndexChangedThenAsked(benchmark::State& state) {
  Repository r(static_cast<int>(state.range(0)));
  const tolvet::sandbox::HomeRules rules(fs::path("projects/app"), r.repo());
  const std::vector<std::string_view> parts{".editorconfig"};
  const fs::path index = r.repo() / ".git" / "index";
  for (auto _ : state) {
    state.PauseTiming();
    // A new time on the index, as the person's git gives it when it writes it.
    const int fd = ::open(index.c_str(), O_RDONLY);
    const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_NOW}};
    ::futimens(fd, times);
    ::close(fd);
    state.ResumeTiming();
    benchmark::DoNotOptimize(rules.reach(-1, parts));
  }
}
BENCHMARK(IndexChangedThenAsked)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

void IndexShownToARun(benchmark::State& state) {
  Repository r(static_cast<int>(state.range(0)));
  const tolvet::sandbox::HomeRules rules(fs::path("projects/app"), r.repo());
  std::ifstream in(r.repo() / ".git" / "index", std::ios::binary);
  const std::string real((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::vector<std::string_view> parts{".git", "index"};
  if (!rules.rewritten(parts) || rules.shown_text(parts, real) == real) state.SkipWithError("nothing is marked");
  for (auto _ : state) benchmark::DoNotOptimize(rules.shown_text(parts, real));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(real.size()));
}
BENCHMARK(IndexShownToARun)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
