// A folder's kept mount warm for its next runs: a second run asks the kernel for no attributes of the
// files the first one read, and those the kernel asks for meanwhile are answered from what the
// entries hold; a run's start looks at no file held but those a descriptor open for writing was
// closed on; and all the while the person's changes on the disk are seen.
#include "served/folder.hpp"

#include "served/prepare.hpp"

#include "confine/sandbox.hpp"

#include "../../../core/tests/support/patience.hpp"
#include "../temp_folder.hpp"
#include "hidden_rules.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

using namespace tolvet::platform;
namespace fs = std::filesystem;

namespace {

std::uint64_t sent(const ServedFolder& f, const std::string& kind) {
  for (const auto& [name, count] : f.requests())
    if (name == kind) return count;
  ADD_FAILURE() << "no request kind " << kind;
  return 0;
}

class Warm : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_serve()) GTEST_SKIP() << "this account cannot mount a FUSE file system here";
    fs::create_directories(scratch());
  }
  void TearDown() override { settle_served(); }
  fs::path real() const { return box.dir / "real"; }
  fs::path under() const { return box.dir / "served"; }
  fs::path scratch() const { return box.dir / "scratch"; }

  // `script` run by the shell, confined, in the served folder `served`.
  SandboxResult run(const ServedFolder& served, const std::string& script) const {
    SandboxRun r;
    r.argv = {"/bin/sh", "-c", script};
    r.folder = real();
    r.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", scratch().native()}, {"LC_ALL", "C"}};
    r.writable = {scratch()};
    r.served = {{served.mount_point(), real()}};
    r.deadline = tolvet::testing::kPatience;
    return run_sandboxed(r);
  }

  // `count` files of two bytes in three folders.
  void make_files(int count) const {
    for (int i = 0; i < count; ++i)
      write_file(real() / ("d" + std::to_string(i % 3)) / ("f" + std::to_string(i) + ".txt"), "a\n");
  }

  std::shared_ptr<HiddenRules> rules = std::make_shared<HiddenRules>();
  TempFolder box{"tolvet-warm"};
};

}  // namespace

// The first run reads 300 files; the second finds each as the person left it, asking the kernel's
// server for the attributes of a handful at most, not one call per file read: the program looked at
// them between the runs, answering from what the entries held, not from the disk.
TEST_F(Warm, ASecondRunAsksNoAttributesOfTheFilesTheFirstRead) {
  make_files(300);
  fs::path point;
  std::uint64_t looked = 0;
  {
    ServedFolder first(real(), true, rules, under());
    point = first.mount_point();
    const SandboxResult res = run(first, "grep -rl a . | wc -l");
    EXPECT_EQ(res.out, "300\n") << res.err;
    looked = serving::attributes_looked_at();
  }
  serving::settle_refreshes();
  ServedFolder second(real(), true, rules, under());
  ASSERT_EQ(second.mount_point(), point) << "the folder's mount was not kept for its next run";
  // Between the runs, what the kernel asked for was answered unseen.
  EXPECT_LT(serving::attributes_looked_at() - looked, 30u);
  const std::uint64_t before = sent(second, "GETATTR");
  const SandboxResult res = run(second, "grep -rl a . | wc -l; cat d1/f1.txt");
  EXPECT_EQ(res.out, "300\na\n") << res.err;
  EXPECT_LT(sent(second, "GETATTR") - before, 30u);
}

// What the kernel keeps stays true: the person's change between the runs, and the run's own write
// after it read the file, each shows in the file's size and text.
TEST_F(Warm, TheSecondRunSeesThePersonsChangeAndItsOwnWrite) {
  make_files(30);
  {
    ServedFolder first(real(), true, rules, under());
    const SandboxResult res = run(first, "cat d0/*.txt d1/*.txt d2/*.txt | wc -c; stat -c %s d1/f4.txt");
    EXPECT_EQ(res.out, "60\n2\n") << res.err;
  }
  serving::settle_refreshes();
  write_file(real() / "d1" / "f4.txt", "the person's\n");
  ServedFolder second(real(), true, rules, under());
  const SandboxResult res = run(second,
                                "stat -c %s d1/f4.txt; cat d1/f4.txt; cat d0/f0.txt; printf 1234567 >> d0/f0.txt; "
                                "stat -c %s d0/f0.txt; cat d0/f0.txt");
  EXPECT_EQ(res.out, "13\nthe person's\na\n9\na\n1234567") << res.err;
  EXPECT_EQ(read_file(real() / "d0" / "f0.txt"), "a\n1234567");
}

// A run's start in a kept mount that holds 2,000 files looks at none of them: neither the kernel nor
// the program asks for their attributes. The person's change through a shared mapping is seen by the
// run after it, its mapping ended.
TEST_F(Warm, ARunsStartLooksAtNoFileHeldAndAChangeThroughAMappingIsSeen) {
  make_files(2000);
  const fs::path file = real() / "d0" / "f0.txt";
  // Changed long ago, so that the change below shows in its times whatever the clock's grain.
  const timespec old[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
  {
    ServedFolder first(real(), true, rules, under());
    const SandboxResult res = run(first, "find . -type f | wc -l; stat -c %Y d0/f0.txt");
    EXPECT_EQ(res.out, "2000\n1600000000\n") << res.err;
  }
  serving::settle_refreshes();
  {
    const std::uint64_t looked = serving::attributes_looked_at();
    ServedFolder next(real(), true, rules, under());
    const std::uint64_t asked = sent(next, "GETATTR"), found = sent(next, "LOOKUP");
    EXPECT_EQ(run(next, "true").code, 0);
    EXPECT_EQ(sent(next, "GETATTR") - asked, 0u);
    EXPECT_EQ(sent(next, "LOOKUP") - found, 0u);
    EXPECT_EQ(serving::attributes_looked_at() - looked, 0u);
  }
  // The person maps the file shared, closes its descriptor, and writes through the mapping.
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* m = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ASSERT_NE(m, MAP_FAILED);
  ::close(fd);
  std::memcpy(m, "M\n", 2);
  ASSERT_EQ(::msync(m, 4096, MS_SYNC), 0);
  ::munmap(m, 4096);
  ServedFolder last(real(), true, rules, under());
  const SandboxResult res = run(last, "cat d0/f0.txt; stat -c %Y d0/f0.txt");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  ASSERT_GT(st.st_mtim.tv_sec, 1'600'000'000);
  EXPECT_EQ(res.out, "M\n" + std::to_string(st.st_mtim.tv_sec) + "\n") << res.err;
}

// The run's own changes of times (git freshening an object it would have written again, `touch`)
// leave the kernel holding each entry as it answered it: 200 files touched and looked at again by
// name are asked for a handful of times at most, not once each. The person's change of a file's mode
// on the disk meanwhile is seen by the next look, and so is their change of its times.
TEST_F(Warm, TheRunsOwnChangeOfTimesIsKeptAndThePersonsChangeOfModeIsSeen) {
  make_files(200);
  std::string files;
  // Each file's mode set, whatever the account's mask made it.
  for (int i = 0; i < 200; ++i) {
    const std::string name = "d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt";
    ASSERT_EQ(::chmod((real() / name).c_str(), 0644), 0);
    files += " " + name;
  }
  const fs::path file = real() / "d1" / "f1.txt";
  ServedFolder f(real(), true, rules, under());
  ASSERT_EQ(run(f, "stat -c %a" + files + " | sort -u").out, "644\n");
  ASSERT_EQ(run(f, "touch" + files).code, 0);
  f.take_changes();
  const std::uint64_t asked = sent(f, "GETATTR"), found = sent(f, "LOOKUP");
  const SandboxResult again = run(f, "stat -c %a" + files + " | sort -u");
  EXPECT_EQ(again.out, "644\n") << again.err;
  EXPECT_LT(sent(f, "GETATTR") - asked + sent(f, "LOOKUP") - found, 30u);
  // The person's change of mode, then of times, each seen at the next look.
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  f.take_changes();
  EXPECT_EQ(run(f, "stat -c %a d1/f1.txt").out, "600\n");
  const timespec old[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
  f.take_changes();
  EXPECT_EQ(run(f, "stat -c %Y d1/f1.txt").out, "1600000000\n");
}
