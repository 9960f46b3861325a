// A folder a tool marks as its cache (cargo's `target/`, with its CACHEDIR.TAG) is the project's
// ordinary work, hidden entries and all, as `node_modules` is, under the same guards; a mark put in
// a folder of the person's over what was there shows nothing of it.

#include "served_fixture.hpp"

#include <fcntl.h>
#include <sys/stat.h>

using namespace tolvet;
using namespace tolvet::served_testing;

namespace {

const std::string kIdentity =
    "export GIT_AUTHOR_NAME=P GIT_AUTHOR_EMAIL=p@x GIT_COMMITTER_NAME=P GIT_COMMITTER_EMAIL=p@x; ";
const std::string kMark = "printf 'Signature: 8a477f597d28d172789f06886806bc55\\n# made by cargo\\n' > ";

// Whether the file system at `p` keeps the birth time of its entries, by which a mark is judged.
bool keeps_birth(const fs::path& p) {
  struct statx sx {};
  return ::statx(AT_FDCWD, p.c_str(), 0, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME);
}

class Cache : public Served {
 protected:
  void SetUp() override {
    Served::SetUp();
    if (IsSkipped()) return;
    if (!keeps_birth(root())) GTEST_SKIP() << "this file system keeps no birth time";
    fs::remove_all(app());
    write_file(app() / "Cargo.toml", "[package]\nname = \"app\"\n");
    write_file(app() / "src" / "main.rs", "fn main() {}\n");
    write_file(app() / ".gitignore", "/target\n/secrets\n/build\n");
    ASSERT_EQ(person(kIdentity + "cd '" + app().native() + "' && git init -q && git add . && git commit -qm crate"), 0);
  }
};

}  // namespace

// A run makes cargo's build folder as cargo does (a folder with its mark, named into place) and
// writes its hidden entries there: the lock cargo takes, what it keeps of rustc and its fingerprints;
// the next run reads them. None of them moves out of the folder, nor a folder of the person's in.
TEST_F(Cache, ARunWritesTheHiddenEntriesOfAFolderMarkedAsACache) {
  const sandbox::Output built = in_app(
      "mkdir targetXk2 && " + kMark + "targetXk2/CACHEDIR.TAG && mv targetXk2 target && "
      "mkdir -p target/debug/.fingerprint/app-1 target/debug/deps && echo '{}' > target/.rustc_info.json && "
      "flock target/debug/.cargo-lock echo locked && echo 1 > target/debug/.fingerprint/app-1/bin-app && "
      "echo x > target/debug/deps/app && ls -a target/debug");
  ASSERT_EQ(built.code, 0) << built.stderr_text;
  EXPECT_TRUE(has(built.stdout_text, "locked\n.\n..\n.cargo-lock\n.fingerprint\ndeps\n")) << built.stdout_text;
  for (const char* f : {"target/.rustc_info.json", "target/debug/.cargo-lock", "target/debug/.fingerprint/app-1/bin-app"})
    EXPECT_TRUE(fs::exists(app() / f)) << f;
  EXPECT_TRUE(built.refused_home.empty()) << built.stderr_text;
  const sandbox::Output next = in_app("cat target/.rustc_info.json target/debug/.fingerprint/app-1/bin-app");
  EXPECT_EQ(next.stdout_text, "{}\n1\n") << next.stderr_text;
  // Nothing moves out of it, nor into it; a hidden entry is never made outside it.
  write_file(app() / "docs" / ".env", "SECRET-DOCS\n");
  const sandbox::Output moves = in_app("mv target/debug debug; mv docs target/docs; ls -a debug target 2>&1; true");
  EXPECT_FALSE(fs::exists(app() / "debug" / ".cargo-lock"));
  EXPECT_FALSE(fs::exists(app() / "debug" / ".fingerprint"));
  EXPECT_TRUE(fs::exists(app() / "target" / "debug" / ".cargo-lock"));
  EXPECT_EQ(read_file(app() / "docs" / ".env"), "SECRET-DOCS\n");
  EXPECT_FALSE(has(moves.stdout_text + moves.stderr_text, "SECRET")) << moves.stdout_text;
  // Its mark taken away, its hidden entries are no longer the run's, and stay where they are.
  const sandbox::Output unmarked = in_app("rm target/CACHEDIR.TAG && mv target/debug/deps deps2; mv target t2; true");
  EXPECT_TRUE(fs::exists(app() / "target" / "debug" / ".cargo-lock")) << unmarked.stderr_text;
  EXPECT_TRUE(fs::exists(app() / "target" / "debug" / ".fingerprint" / "app-1" / "bin-app"));
  EXPECT_FALSE(fs::exists(app() / "t2" / "debug" / ".cargo-lock"));
}

// A folder of the person's that the repository ignores, with a hidden entry of theirs in it, stays as
// it was shown: no hidden entry there, also once the run puts a cache's mark in it, and the folder
// stays where the person put it, its hidden entry with it.
TEST_F(Cache, AMarkPutOverThePersonsEntriesShowsNoneOfThem) {
  write_file(app() / "secrets" / ".token", "SECRET-TOKEN-FILE\n");
  write_file(app() / "secrets" / "notes.txt", "notes\n");
  const sandbox::Output before = in_app("ls -a secrets; cat secrets/.token; true");
  const sandbox::Output marked = in_app(kMark + "secrets/CACHEDIR.TAG && ls -a secrets && cat secrets/.token; "
                                                "echo x > secrets/.made; mv secrets kept; true");
  for (const sandbox::Output* out : {&before, &marked}) {
    EXPECT_FALSE(has(out->stdout_text + out->stderr_text, "SECRET")) << out->stdout_text;
    EXPECT_FALSE(has(out->stdout_text, ".token")) << out->stdout_text;
  }
  EXPECT_TRUE(has(marked.stdout_text, "CACHEDIR.TAG\nnotes.txt\n")) << marked.stdout_text;
  // Nor does a `mkdir` of it, which finds it there, make it the run's.
  const sandbox::Output again = in_app("mkdir secrets; echo x > secrets/.made2; ls -a secrets; true");
  EXPECT_FALSE(has(again.stdout_text, ".token")) << again.stdout_text;
  EXPECT_EQ(read_file(app() / "secrets" / ".token"), "SECRET-TOKEN-FILE\n");
  EXPECT_FALSE(fs::exists(app() / "secrets" / ".made"));
  EXPECT_FALSE(fs::exists(app() / "secrets" / ".made2"));
  // Its move copies what the run sees and leaves the person's hidden entry where they put it.
  EXPECT_FALSE(fs::exists(app() / "kept" / ".token"));
  EXPECT_TRUE(fs::exists(app() / "secrets" / ".token"));
}

// A build folder the run makes that the repository ignores is its own, hidden entries and all, for
// the rest of the run (ninja's log, CMake's own folder); one the repository does not ignore is a
// plain folder, where no hidden entry is made; neither moves out of its place with them.
TEST_F(Cache, ARunsOwnIgnoredBuildFolderHoldsItsHiddenEntries) {
  const sandbox::Output built = in_app(
      "mkdir -p build/sub && echo log > build/.ninja_log && mkdir build/.cmake && echo 1 > build/.cmake/api && "
      "echo deps > build/sub/.ninja_deps && cat build/.ninja_log && mkdir lib; echo x > lib/.hidden; "
      "mv build out; mv build/sub sub; true");
  EXPECT_TRUE(has(built.stdout_text, "log\n")) << built.stderr_text;
  for (const char* f : {"build/.ninja_log", "build/.cmake/api", "build/sub/.ninja_deps"})
    EXPECT_TRUE(fs::exists(app() / f)) << f << built.stderr_text;
  EXPECT_FALSE(fs::exists(app() / "lib" / ".hidden"));
  EXPECT_FALSE(fs::exists(app() / "out" / ".ninja_log"));
  EXPECT_FALSE(fs::exists(app() / "sub" / ".ninja_deps"));
}
