// What judging a folder's move costs by the links it holds: each is judged again at its new place,
// the entries its text passes through looked at on the disk.

#include "sandbox/home_rules.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using tolvet::platform::ServedCall;

namespace {

// A folder whose folder `d` holds `links` links, a hundred to a folder, each through a link on its way.
struct Folder {
  fs::path dir;
  explicit Folder(int links) {
    std::string tmpl = (fs::temp_directory_path() / "tolvet-calls-bench-XXXXXX").native();
    dir = ::mkdtemp(tmpl.data());
    fs::create_directories(dir / "src" / "lib");
    fs::create_directory_symlink("src", dir / "docs");
    for (int i = 0; i < links; ++i) {
      const fs::path sub = dir / "d" / ("s" + std::to_string(i / 100));
      fs::create_directories(sub);
      fs::create_symlink("../../docs/lib/f" + std::to_string(i), sub / ("l" + std::to_string(i)));
    }
  }
  ~Folder() { fs::remove_all(dir); }
};

void FolderMoveJudged(benchmark::State& state) {
  const int links = static_cast<int>(state.range(0));
  Folder f(links);
  const tolvet::sandbox::HomeRules rules(fs::path("projects/app"), f.dir);
  const int root = ::open(f.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ServedCall call;
  call.kind = ServedCall::Kind::rename;
  call.from = {{"d"}, S_IFDIR, {}};
  call.to = {{"e"}, 0, {}};
  call.root = root;
  for (int i = 0; i < links; ++i)
    call.held.push_back({false, {"s" + std::to_string(i / 100), "l" + std::to_string(i)},
                         "../../docs/lib/f" + std::to_string(i)});
  if (rules.judge(call).error != 0) state.SkipWithError("the move is refused");
  for (auto _ : state) benchmark::DoNotOptimize(rules.judge(call));
  state.SetItemsProcessed(state.iterations() * links);
  ::close(root);
}
BENCHMARK(FolderMoveJudged)->Arg(100)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
