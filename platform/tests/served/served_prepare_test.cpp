// A folder's mount made ahead of its first run: the run takes it, finds its entries held by the
// kernel (a first `git status` asks for few of them), and sees what the person changed meanwhile.
#include "served/folder.hpp"

#include "served/prepare.hpp"

#include "../temp_folder.hpp"
#include "mounted.hpp"
#include "open_folders.hpp"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <sstream>
#include <string>

using namespace tolvet::platform;
namespace fs = std::filesystem;

namespace {

// Every entry there to write.
struct Open : ServeRules {
  Reach reach(int, const std::vector<std::string_view>&) const override { return Reach::write; }
};

std::shared_ptr<const ServeRules> open_rules() { return std::make_shared<Open>(); }

std::uint64_t sent(const ServedFolder& f, const std::string& kind) {
  for (const auto& [name, count] : f.requests())
    if (name == kind) return count;
  ADD_FAILURE() << "no request kind " << kind;
  return 0;
}


// Whether `holds` comes true, looked at until it does or for ten seconds at most.
bool comes_true(const std::function<bool()>& holds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Whether the mounts in `under` come to be `n`.
bool mounts_come_to(const fs::path& under, int n) {
  return comes_true([&] { return mounts_in(under) == n; });
}

// Whether the entries the mounts of `folder` hold come to be `n`: a mount taken off is let go of a
// moment after it leaves the mount table.
bool held_comes_to(const fs::path& folder, std::size_t n) {
  return comes_true([&] { return serving::entries_held(folder) == n; });
}

// What the shell command prints, run in `at`; its status in `code`.
std::string output_of(const fs::path& at, const std::string& command, int& code) {
  const std::string cmd = "cd '" + at.native() + "' && " + command;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

class Prepared : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_serve()) GTEST_SKIP() << "this account cannot mount a FUSE file system here";
  }
  void TearDown() override { settle_served(); }
  fs::path real() const { return box.dir / "real"; }
  fs::path under() const { return box.dir / "served"; }
  TempFolder box{"tolvet-prepared"};
};

}  // namespace

// The mount made ahead is the one the folder's first run gets, no other made: its first `git status`
// over 2,000 files looks up a handful of names, not one per file, and finds the file the person
// changed, the one they removed and the one they made after the mount was prepared; so too where the account may watch no
// folder (its watches spent), the entries the preparation found kept for the run.
TEST_F(Prepared, TheFirstRunTakesThePreparedMountWithItsEntriesHeldAndThePersonsChanges) {
  for (int i = 0; i < 2000; ++i)
    write_file(real() / "src" / std::to_string(i / 100) / (std::to_string(i) + ".txt"), std::to_string(i) + "\n");
  int code = -1;
  output_of(real(),
            "git init -q && git add -A && git -c user.name=p -c user.email=p@x commit -qm p && "
            "find . -path ./.git -prune -o -type f -exec touch -d @1700000000 {} + && git status --short",
            code);
  ASSERT_EQ(code, 0);
  for (const bool watched : {true, false}) {
    SCOPED_TRACE(watched ? "watched" : "no watch to be had");
    serving::refuse_watches(!watched);
    prepare_served(real(), true, open_rules, under());
    settle_prepared();
    ASSERT_EQ(mounts_in(under()), 1);
    // Every file and folder held, the served folder itself too (the object store aside).
    EXPECT_GE(serving::entries_held(fs::canonical(real())), 2000u + 20u + 1u + 1u);
    // The person's work meanwhile, with no run in the folder.
    write_file(real() / "src" / "3" / "300.txt", watched ? "changed by the person\n" : "changed again\n");
    write_file(real() / "new.txt", "new\n");
    fs::remove(real() / "src" / "5" / "500.txt");

    {
      ServedFolder f(real(), true, open_rules(), under());
      EXPECT_EQ(mounts_in(under()), 1);
      // Listed whole before the run came.
      EXPECT_GT(sent(f, "READDIRPLUS"), 20u);
      const std::uint64_t lookups = sent(f, "LOOKUP");
      const std::string status = output_of(f.mount_point(), "git status --porcelain", code);
      EXPECT_EQ(code, 0);
      EXPECT_EQ(status, " M src/3/300.txt\n D src/5/500.txt\n?? new.txt\n");
      EXPECT_LT(sent(f, "LOOKUP") - lookups, 100u);
    }
    serving::refuse_watches(false);
    settle_served();
    fs::remove(real() / "new.txt");
    write_file(real() / "src" / "5" / "500.txt", "500\n");
  }
}

// A folder of 2,000 folders is prepared whole: the kernel holds every folder, each open once in the
// program, when the account's descriptors allow it; where they allow only a few, the preparation
// holds no more than the mount's share.
TEST_F(Prepared, AFolderOfManyFoldersIsPreparedWholeWithinItsShare) {
  for (int i = 0; i < 2000; ++i) write_file(real() / "src" / std::to_string(i) / "a.txt", "a\n");
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  struct Case {
    rlim_t limit;
    std::size_t least, most;
  } cases[] = {{16384, 2002, 2004}, {1024, 100, 1024 / 2 / 2 + 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    if (was.rlim_max != RLIM_INFINITY && was.rlim_max < c.limit) GTEST_SKIP() << "this account may not open enough files";
    rlimit now = was;
    now.rlim_cur = c.limit;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &now), 0);
    prepare_served(real(), true, open_rules, under());
    settle_prepared();
    const std::size_t held = folders_open_in(real());
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
    EXPECT_GE(held, c.least);
    EXPECT_LE(held, c.most);
    settle_served();
  }
}

// Nothing is mounted for what is not a folder there.
TEST_F(Prepared, NothingIsPreparedForWhatIsNotAFolder) {
  write_file(real() / "file.txt", "x\n");
  fs::create_directories(real() / "dir");
  fs::create_symlink(real() / "dir", real() / "link");
  for (const char* name : {"missing", "file.txt", "link"}) {
    prepare_served(real() / name, true, open_rules, under());
    settle_prepared();
    EXPECT_EQ(mounts_in(under()), 0) << name;
    std::error_code ec;
    EXPECT_TRUE(!fs::exists(under(), ec) || fs::is_empty(under(), ec)) << name;
  }
}

// A prepared mount is still there a minute and a half on, with no run in between, when a run's mount
// kept as long has gone; once its first run has taken it, it is kept as a run's is; one prepared and
// never used goes after ten minutes.
TEST_F(Prepared, APreparedMountIsKeptForItsFirstRunLongerThanARunsMount) {
  write_file(real() / "a.txt", "a\n");
  const fs::path other = box.dir / "other", runs = box.dir / "runs";
  write_file(other / "b.txt", "b\n");
  prepare_served(real(), true, open_rules, under());
  settle_prepared();
  { ServedFolder run(other, true, open_rules(), runs); }
  ASSERT_EQ(mounts_in(under()), 1);
  ASSERT_EQ(mounts_in(runs), 1);
  // The served folder and its one file.
  EXPECT_EQ(serving::entries_held(fs::canonical(real())), 2u);

  serving::pass_kept_time(std::chrono::seconds(90));
  ASSERT_TRUE(mounts_come_to(runs, 0));
  EXPECT_EQ(mounts_in(under()), 1);
  EXPECT_EQ(serving::entries_held(fs::canonical(real())), 2u);
  EXPECT_TRUE(held_comes_to(fs::canonical(other), 0)) << serving::entries_held(fs::canonical(other));
  {
    ServedFolder first(real(), true, open_rules(), under());
    EXPECT_GT(sent(first, "READDIRPLUS"), 0u);
  }
  serving::pass_kept_time(std::chrono::seconds(90));
  EXPECT_TRUE(mounts_come_to(under(), 0));

  prepare_served(real(), true, open_rules, under());
  settle_prepared();
  ASSERT_EQ(mounts_in(under()), 1);
  serving::pass_kept_time(std::chrono::seconds(9 * 60));
  { ServedFolder run(other, true, open_rules(), runs); }
  // The run's mount, kept a minute, marks when the reaper has looked.
  serving::pass_kept_time(std::chrono::seconds(61));
  ASSERT_TRUE(mounts_come_to(runs, 0));
  EXPECT_EQ(mounts_in(under()), 0);
  EXPECT_TRUE(held_comes_to(fs::canonical(real()), 0)) << serving::entries_held(fs::canonical(real()));
}

// A folder kept while a rule stands for it: its mount is there hours on, unused, when a run's mount
// kept no longer has gone, and the next run takes it with what the kernel held (its `find` looks up
// nothing anew); once it is kept no more, its mount goes at once. While the machine is short of
// memory, what is kept so goes too.
TEST_F(Prepared, AKeptFoldersMountStaysHoursUnusedAndGoesWhenItIsKeptNoMore) {
  serving::tell_memory_short(false);
  for (int i = 0; i < 300; ++i) write_file(real() / std::to_string(i % 30) / (std::to_string(i) + ".txt"), "x\n");
  const fs::path other = box.dir / "other", runs = box.dir / "runs";
  write_file(other / "b.txt", "b\n");
  keep_served(real(), true);
  int code = -1;
  {
    ServedFolder first(real(), true, open_rules(), under());
    EXPECT_EQ(output_of(first.mount_point(), "find . -type f | wc -l", code), "300\n");
  }
  { ServedFolder run(other, true, open_rules(), runs); }
  serving::pass_kept_time(std::chrono::hours(5));
  // The mount no rule keeps marks when the reaper has looked.
  ASSERT_TRUE(mounts_come_to(runs, 0));
  EXPECT_EQ(mounts_in(under()), 1);
  {
    ServedFolder again(real(), true, open_rules(), under());
    EXPECT_EQ(mounts_in(under()), 1);
    // The first run's listings, counted by the mount it left.
    EXPECT_GT(sent(again, "READDIRPLUS"), 30u);
    EXPECT_EQ(output_of(again.mount_point(), "find . -type f | wc -l", code), "300\n");
  }
  ASSERT_EQ(mounts_in(under()), 1);
  keep_served(real(), false);
  EXPECT_TRUE(mounts_come_to(under(), 0));

  // Kept again, and given up as the machine runs short of memory.
  keep_served(real(), true);
  { ServedFolder run(real(), true, open_rules(), under()); }
  serving::pass_kept_time(std::chrono::hours(1));
  { ServedFolder run(other, true, open_rules(), runs); }
  serving::pass_kept_time(std::chrono::seconds(61));
  ASSERT_TRUE(mounts_come_to(runs, 0));
  EXPECT_EQ(mounts_in(under()), 1);
  serving::tell_memory_short(true);
  EXPECT_TRUE(mounts_come_to(under(), 0));
  serving::tell_memory_short(std::nullopt);
  keep_served(real(), false);
}

// A folder kept while a rule stands that the person changed much while no run was there (each file
// put anew, as a checkout of another branch puts them) is listed whole again before its next run;
// one they changed a little is not.
TEST_F(Prepared, AKeptFolderChangedMuchIsPreparedAgainBeforeItsNextRun) {
  // Without watches, nothing tells of the changes.
  {
    const int fd = ::inotify_init1(IN_CLOEXEC);
    const bool watches = fd >= 0 && ::inotify_add_watch(fd, box.dir.c_str(), IN_CREATE) >= 0;
    if (fd >= 0) ::close(fd);
    if (!watches) GTEST_SKIP() << "this account may watch no folder now";
  }
  serving::tell_memory_short(false);
  for (int i = 0; i < 600; ++i) write_file(real() / std::to_string(i % 20) / (std::to_string(i) + ".txt"), "x\n");
  const fs::path other = box.dir / "other", runs = box.dir / "runs";
  write_file(other / "b.txt", "b\n");
  keep_served(real(), true);
  int code = -1;
  std::uint64_t listed = 0;
  {
    ServedFolder first(real(), true, open_rules(), under());
    EXPECT_EQ(output_of(first.mount_point(), "find . -type f | wc -l", code), "600\n");
    listed = sent(first, "READDIRPLUS");
  }
  // Looked at by the kept mounts' reaper, which a run's mount no rule keeps marks as it goes.
  const auto a_while_on = [&] {
    { ServedFolder run(other, true, open_rules(), runs); }
    serving::pass_kept_time(std::chrono::seconds(61));
    ASSERT_TRUE(mounts_come_to(runs, 0));
    settle_prepared();
  };
  write_file(real() / "0" / "0.txt", "changed\n");
  a_while_on();
  {
    ServedFolder again(real(), true, open_rules(), under());
    EXPECT_EQ(sent(again, "READDIRPLUS"), listed);
  }
  for (int i = 0; i < 600; ++i) {
    const fs::path p = real() / std::to_string(i % 20) / (std::to_string(i) + ".txt");
    write_file(fs::path(p.native() + ".new"), "y\n");
    fs::rename(p.native() + ".new", p);
  }
  a_while_on();
  {
    ServedFolder again(real(), true, open_rules(), under());
    EXPECT_EQ(mounts_in(under()), 1);
    EXPECT_GT(sent(again, "READDIRPLUS"), listed);
    EXPECT_EQ(output_of(again.mount_point(), "cat 3/3.txt", code), "y\n");
  }
  keep_served(real(), false);
  serving::tell_memory_short(std::nullopt);
}

// A run that comes while its folder is being prepared waits for the preparation and takes its mount:
// no other is made, and the run finds the entries held.
TEST_F(Prepared, ARunThatComesWhileItsFolderIsPreparedTakesThePreparedMount) {
  for (int i = 0; i < 3000; ++i) write_file(real() / std::to_string(i % 30) / (std::to_string(i) + ".txt"), "x\n");
  prepare_served(real(), true, open_rules, under());
  ServedFolder run(real(), true, open_rules(), under());
  EXPECT_EQ(mounts_in(under()), 1);
  // Listed whole before the run looked.
  EXPECT_GT(sent(run, "READDIRPLUS"), 30u);
  int code = -1;
  EXPECT_EQ(output_of(run.mount_point(), "find . -type f | wc -l", code), "3000\n");
}

// At the program's end a preparation under way stops and those waiting are dropped: nothing is left
// mounted, nor mounted after. Last of this file's tests: no folder is prepared after the end.
TEST_F(Prepared, TheProgramsEndStopsThePreparationsAndLeavesNoMount) {
  for (int i = 0; i < 4000; ++i)
    write_file(real() / std::to_string(i % 400) / (std::to_string(i) + ".txt"), "x\n");
  const fs::path other = box.dir / "other";
  fs::create_directories(other);
  prepare_served(real(), true, open_rules, under());
  prepare_served(other, true, open_rules, under());
  end_served();
  EXPECT_EQ(mounts_in(under()), 0);
  prepare_served(other, true, open_rules, under());
  settle_prepared();
  EXPECT_EQ(mounts_in(under()), 0);
}
