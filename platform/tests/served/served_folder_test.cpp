#include "served/folder.hpp"

#include "../../../core/tests/support/made_mode.hpp"
#include "../temp_folder.hpp"
#include "hidden_rules.hpp"
#include "mounted.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

using namespace tolvet::platform;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& p, const std::string& text) { write_file(p, text); }

std::string read(const fs::path& p) { return read_file(p); }

// Whether a write at the end of the file `p` is taken: false where its open or its write is refused
// (the kernel opens a served file itself, so a write the rules refuse is refused when it comes).
bool appends(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return false;
  const bool took = ::write(fd, "more\n", 5) == 5;
  ::close(fd);
  return took;
}

// Hidden names are absent, "fixed" names read-only, "shown.conf" read with its secret taken out.
struct Rules : HiddenRules {
  bool rewritten(const std::vector<std::string_view>& parts) const override { return parts.back() == "shown.conf"; }
  std::string shown_text(const std::vector<std::string_view>&, std::string_view real) const override {
    std::string s(real);
    if (auto at = s.find("SECRET"); at != std::string::npos) s.erase(at, 6);
    return s;
  }
};

class Served : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_serve()) GTEST_SKIP() << "this account cannot mount a FUSE file system here";
    write(real() / "plain.txt", "plain\n");
    write(real() / ".env", "SECRET-ENV\n");
    write(real() / "fixed", "fixed\n");
    write(real() / "sub" / "shown.conf", "a=SECRETb\n");
  }
  // An ordinary account's mounts go a moment after their folders: before the box does.
  void TearDown() override { settle_served(); }
  fs::path real() const { return box.dir / "real"; }
  fs::path under() const { return box.dir / "served"; }
  TempFolder box{"tolvet-served"};
};

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().native());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// What the rules keep absent is neither listed, read nor made; what they give read-only is read
// and never changed; each refused change is kept once, named at its real place.
TEST_F(Served, ServesTheFolderAsTheRulesSayAndKeepsWhatTheyRefused) {
  ServedFolder f(real(), true, std::make_shared<Rules>(), under());
  const fs::path m = f.mount_point();
  EXPECT_EQ(names_in(m), (std::vector<std::string>{"fixed", "plain.txt", "sub"}));
  EXPECT_EQ(read(m / "plain.txt"), "plain\n");
  EXPECT_FALSE(fs::exists(m / ".env"));
  EXPECT_EQ(read(m / "sub" / "shown.conf"), "a=b\n");
  EXPECT_EQ(fs::file_size(m / "sub" / "shown.conf"), 4u);

  // Plain work: made, renamed, linked, removed in the real folder.
  write(m / "new" / "made.txt", "made\n");
  fs::rename(m / "new" / "made.txt", m / "new" / "moved.txt");
  fs::create_hard_link(m / "new" / "moved.txt", m / "new" / "linked.txt");
  fs::remove(m / "new" / "linked.txt");
  EXPECT_EQ(read(real() / "new" / "moved.txt"), "made\n");
  EXPECT_FALSE(fs::exists(real() / "new" / "linked.txt"));

  // Refused: making a hidden entry, renaming onto one, writing a read-only entry, linking it, removing
  // it.
  std::error_code ec;
  EXPECT_FALSE(std::ofstream(m / ".envrc").is_open());
  fs::rename(m / "plain.txt", m / ".profile", ec);
  EXPECT_TRUE(ec);
  EXPECT_FALSE(appends(m / "fixed"));
  EXPECT_FALSE(fs::remove(m / "fixed", ec));
  // A second name of a read-only file would be the same file, writable.
  fs::create_hard_link(m / "fixed", m / "fixed-again", ec);
  EXPECT_TRUE(ec);
  fs::create_directory(m / ".git", ec);
  EXPECT_TRUE(ec);
  EXPECT_FALSE(std::ofstream(m / ".envrc").is_open());
  EXPECT_FALSE(fs::exists(real() / ".envrc"));
  EXPECT_FALSE(fs::exists(real() / ".profile"));
  EXPECT_FALSE(fs::exists(real() / "fixed-again"));
  EXPECT_EQ(read(real() / "fixed"), "fixed\n");
  EXPECT_EQ(read(real() / "plain.txt"), "plain\n");
  const std::vector<ServedRefusal> said = f.refusals();
  // The look for the hidden entry there on the disk is kept too, to be said.
  const std::vector<ServedRefusal> expected = {{real() / ".env", Reach::absent, ServedRefusal::Tried::look},
                                               {real() / ".envrc", Reach::absent},
                                               {real() / ".profile", Reach::absent},
                                               {real() / "fixed", Reach::read},
                                               {real() / ".git", Reach::absent}};
  EXPECT_EQ(said, expected);
}

// Looks for hidden entries are bounded apart from refused changes: a run that first looks for many
// hidden entries there on the disk still has each change it was refused kept, to be said.
TEST_F(Served, ManyLooksLeaveRoomForTheChangesRefused) {
  for (int i = 0; i < 40; ++i) write(real() / (".hidden" + std::to_string(i)), "x\n");
  ServedFolder f(real(), true, std::make_shared<Rules>(), under());
  const fs::path m = f.mount_point();
  for (int i = 0; i < 40; ++i) EXPECT_FALSE(fs::exists(m / (".hidden" + std::to_string(i))));
  EXPECT_FALSE(appends(m / "fixed"));
  const std::vector<ServedRefusal> said = f.refusals();
  const auto looks = std::count_if(said.begin(), said.end(),
                                   [](const ServedRefusal& r) { return r.tried == ServedRefusal::Tried::look; });
  EXPECT_GT(looks, 0);
  EXPECT_LT(looks, 40);
  EXPECT_NE(std::find(said.begin(), said.end(), ServedRefusal{real() / "fixed", Reach::read}), said.end());
}

// The person's own work in the folder while it is served is never touched: a hidden file saved by a
// rename stays theirs and stays absent to the run, and a folder the run holds that is swapped for a
// link to elsewhere leads nowhere through the server.
TEST_F(Served, ThePersonsWorkMeanwhileStaysTheirsAndALinkSwappedInLeadsNowhere) {
  TempFolder elsewhere("tolvet-served-elsewhere");
  write(elsewhere.dir / "keys.txt", "SECRET-KEYS\n");
  ServedFolder f(real(), true, std::make_shared<Rules>(), under());
  const fs::path m = f.mount_point();
  fs::create_directory(m / "d");
  ASSERT_TRUE(fs::is_directory(real() / "d"));
  // The run holds d open, as a shell that went into it does.
  const int held = ::open((m / "d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // The person saves .env the way editors do, and another program swaps d for a link.
  write(real() / ".env.new", "SECRET-NEW\n");
  fs::rename(real() / ".env.new", real() / ".env");
  fs::remove(real() / "d");
  fs::create_directory_symlink(elsewhere.dir, real() / "d");
  EXPECT_FALSE(fs::exists(m / ".env"));
  // Through the link the run reaches nothing of what it leads to, nor makes anything there.
  const int planted = ::openat(held, "planted.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  EXPECT_LT(planted, 0);
  if (planted >= 0) ::close(planted);
  EXPECT_LT(::openat(held, "keys.txt", O_RDONLY | O_CLOEXEC), 0);
  ::close(held);
  EXPECT_FALSE(fs::exists(elsewhere.dir / "planted.txt"));
  EXPECT_EQ(read(real() / ".env"), "SECRET-NEW\n");
  EXPECT_EQ(read(elsewhere.dir / "keys.txt"), "SECRET-KEYS\n");
}

// A read-only folder refuses every change as a read-only file system does, without a refusal to
// say; set-user-id bits never reach what a run makes; the mount goes with the server, leaving its
// point empty for the next folder served there.
TEST_F(Served, AReadOnlyFolderRefusesChangesAndTheMountGoesWithIt) {
  fs::path point;
  {
    ServedFolder f(real(), false, std::make_shared<Rules>(), under());
    point = f.mount_point();
    EXPECT_TRUE(mounted_at(point));
    EXPECT_EQ(read(point / "plain.txt"), "plain\n");
    EXPECT_FALSE(std::ofstream(point / "more.txt").is_open());
    EXPECT_TRUE(f.refusals().empty());
  }
  settle_served();
  EXPECT_FALSE(mounted_at(point));
  EXPECT_TRUE(fs::is_empty(point));
  {
    ServedFolder f(real(), true, std::make_shared<Rules>(), under());
    EXPECT_EQ(f.mount_point(), point);
    write(f.mount_point() / "tool", "#!/bin/sh\n");
    ASSERT_EQ(::chmod((f.mount_point() / "tool").c_str(), 04755), 0);
    struct stat st {};
    ASSERT_EQ(::stat((real() / "tool").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
  }
}

// A mount begun to be waited for later serves once it is ready; one never waited for is taken off
// with the rest, leaving no mount and one empty mount point, which the next start clears. A point
// cleared meanwhile is made anew.
TEST_F(Served, AMountBegunForLaterServesOnceReadyOrGoesUnserved) {
  fs::path point;
  {
    ServedFolder f(real(), true, std::make_shared<Rules>(), under(), ServedFolder::Start::later);
    point = f.mount_point();
    f.ready();
    f.ready();
    EXPECT_EQ(read(point / "plain.txt"), "plain\n");
    EXPECT_FALSE(fs::exists(point / ".env"));
  }
  settle_served();
  {
    ServedFolder f(real(), true, std::make_shared<Rules>(), under(), ServedFolder::Start::later);
    EXPECT_EQ(f.mount_point(), point);
  }
  settle_served();
  EXPECT_EQ(names_in(under()), std::vector<std::string>{point.filename().native()});
  EXPECT_TRUE(fs::is_empty(point));
  std::ifstream mounts("/proc/self/mountinfo");
  const std::string table((std::istreambuf_iterator<char>(mounts)), std::istreambuf_iterator<char>());
  EXPECT_EQ(table.find(under().native()), std::string::npos) << table;
  EXPECT_EQ(read(real() / "plain.txt"), "plain\n");
  clear_served(under());
  EXPECT_TRUE(names_in(under()).empty());
  {
    ServedFolder f(real(), false, std::make_shared<Rules>(), under(), ServedFolder::Start::later);
    f.ready();
    EXPECT_NE(f.mount_point(), point);
    EXPECT_EQ(read(f.mount_point() / "plain.txt"), "plain\n");
  }
}

namespace {

// The count of the requests of kind `kind` the mount of `f` was sent so far.
std::uint64_t sent(const ServedFolder& f, const std::string& kind) {
  for (const auto& [name, count] : f.requests())
    if (name == kind) return count;
  ADD_FAILURE() << "no request kind " << kind;
  return 0;
}

}  // namespace

// Files are opened by the kernel itself, with no call to the server for each: a file read again is
// read from the kernel's pages, and the rules still refuse a write of a read-only file when the
// write comes, the file left as it was and the refusal kept.
TEST_F(Served, FilesAreOpenedWithNoCallAndAReadOnlyOneRefusesTheWrite) {
  ServedFolder f(real(), true, std::make_shared<Rules>(), under());
  const fs::path m = f.mount_point();
  EXPECT_EQ(read(m / "plain.txt"), "plain\n");
  const std::uint64_t opens = sent(f, "OPEN"), reads = sent(f, "READ");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(read(m / "plain.txt"), "plain\n");
  EXPECT_EQ(sent(f, "OPEN"), opens);
  EXPECT_LE(opens, 1u);  // the one answered "opened by the kernel from now on"
  EXPECT_EQ(sent(f, "READ"), reads);
  EXPECT_EQ(sent(f, "RELEASE"), 0u);

  EXPECT_FALSE(appends(m / "fixed"));
  const int trunc = ::open((m / "fixed").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  EXPECT_LT(trunc, 0);
  if (trunc >= 0) ::close(trunc);
  EXPECT_EQ(read(real() / "fixed"), "fixed\n");
  EXPECT_TRUE(appends(m / "plain.txt"));
  EXPECT_EQ(read(real() / "plain.txt"), "plain\nmore\n");
  const int emptied = ::open((m / "plain.txt").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  EXPECT_GE(emptied, 0);
  if (emptied >= 0) ::close(emptied);
  EXPECT_EQ(read(real() / "plain.txt"), "");
  EXPECT_EQ(f.refusals(), (std::vector<ServedRefusal>{{real() / "fixed", Reach::read}}));
}

// Files a run makes are held by the program no longer than the few it writes at once, though the
// kernel tells of no close: a run that makes many files leaves the program its descriptors. A file
// made read-only (as an archive's are) is written as it is made, as on the disk, and reads back.
TEST_F(Served, FilesARunMakesHoldNoDescriptorEachAndOneMadeReadOnlyIsWritten) {
  ServedFolder f(real(), true, std::make_shared<Rules>(), under());
  const fs::path m = f.mount_point();
  // A file read first: the kernel opens files itself from then on.
  EXPECT_EQ(read(m / "plain.txt"), "plain\n");
  fs::create_directories(m / "made");
  const auto held_of_made = [&] {
    std::size_t n = 0;
    for (const fs::directory_entry& e : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      // Its files, not the folder itself.
      if (fs::read_symlink(e.path(), ec).native().starts_with((real() / "made").native() + "/")) ++n;
    }
    return n;
  };
  for (int i = 0; i < 200; ++i) {
    const fs::path p = m / "made" / ("f" + std::to_string(i));
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, i % 2 ? 0444 : 0644);
    ASSERT_GE(fd, 0) << p << ": " << std::strerror(errno);
    const std::string text = "file " + std::to_string(i) + "\n";
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size())) << p << ": " << std::strerror(errno);
    ::close(fd);
  }
  EXPECT_LE(held_of_made(), 32u);
  for (int i : {0, 1, 198, 199}) {
    const fs::path p = real() / "made" / ("f" + std::to_string(i));
    EXPECT_EQ(read(p), "file " + std::to_string(i) + "\n");
    EXPECT_EQ(static_cast<unsigned>(fs::status(p).permissions() & fs::perms::all),
              tolvet::testing::made_mode(i % 2 ? 0444 : 0644))
        << p;
    EXPECT_EQ(read(m / "made" / ("f" + std::to_string(i))), "file " + std::to_string(i) + "\n");
  }
}

// A rewritten settings file reads its shown text at its shown size, made again only once the real
// file changes: read again, it is the kernel's pages.
TEST_F(Served, ARewrittenFileReadsItsShownTextAtItsSizeUntilTheRealOneChanges) {
  ServedFolder f(real(), true, std::make_shared<Rules>(), under());
  const fs::path shown = f.mount_point() / "sub" / "shown.conf";
  EXPECT_EQ(read(shown), "a=b\n");
  const std::uint64_t reads = sent(f, "READ");
  EXPECT_EQ(read(shown), "a=b\n");
  EXPECT_EQ(sent(f, "READ"), reads);
  std::ofstream(real() / "sub" / "shown.conf", std::ios::trunc) << "a=SECRETlonger\n";
  f.take_changes();
  EXPECT_EQ(fs::file_size(shown), 9u);
  EXPECT_EQ(read(shown), "a=longer\n");
}

// A name the rules hide is kept as absent by the kernel, as a name not there is: a tool that looks
// for it in a folder again asks once. A name not there that the person makes later is seen.
TEST_F(Served, AHiddenNameIsAskedForOnceAndANameMadeLaterIsSeen) {
  ServedFolder f(real(), true, std::make_shared<Rules>(), under());
  const fs::path m = f.mount_point();
  ASSERT_TRUE(fs::is_directory(m / "sub"));
  const std::uint64_t before = sent(f, "LOOKUP");
  for (const char* name : {".gitattributes", ".env"})
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(fs::exists(m / "sub" / name)) << name;
  EXPECT_EQ(sent(f, "LOOKUP"), before + 2);

  EXPECT_FALSE(fs::exists(m / "sub" / "later.txt"));
  write(real() / "sub" / "later.txt", "later\n");
  f.take_changes();
  EXPECT_EQ(read(m / "sub" / "later.txt"), "later\n");
}

// A watch of the program's own (or of the person's programs) on the mount is no watcher in a run:
// the person's changes meanwhile are not said to be unheard by one. A watcher in a run is told
// them (`Served.AWatcherInARunIsToldWhatThePersonChangedThatItCannotHearOf`, in the sandbox's tests).
TEST_F(Served, AWatchOutsideAnyRunIsNoWatcherOfTheRuns) {
  ServedFolder f(real(), true, std::make_shared<Rules>(), under());
  ASSERT_EQ(read(f.mount_point() / "plain.txt"), "plain\n");
  const int watcher = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watcher, 0);
  ASSERT_GE(::inotify_add_watch(watcher, f.mount_point().c_str(), IN_MODIFY | IN_ATTRIB), 0);
  write(real() / "plain.txt", "the person's\n");
  f.take_changes();
  EXPECT_EQ(read(f.mount_point() / "plain.txt"), "the person's\n");
  EXPECT_TRUE(f.unheard().empty());
  ::close(watcher);
}
