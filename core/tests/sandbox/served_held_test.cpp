// A file a run holds open in a folder a rule allows while the person renames, replaces and removes
// underneath it: the run's descriptor stays bound to its own file (never the one that later takes its
// inode number), reads and writes it as on the disk once its names are gone, and reads or writes it
// only where the names it has now let the run.

#include "served_fixture.hpp"

#include <sys/stat.h>

#include <future>

using namespace tolvet;
using namespace tolvet::testing;
using namespace tolvet::served_testing;
namespace fs = std::filesystem;

namespace {

// The run's side: opens a file of the project, tries calls on its descriptor before and after the
// person's turn, and says each call's result ("label=bytes" or "label!errno").
const std::string kHolder = R"(import os, sys
app, name, flags, before, after = sys.argv[1:6]
opened = sys.argv[6] if len(sys.argv) > 6 else name
out = []
def tryit(label, call):
    try:
        out.append(label + '=' + repr(call()))
    except OSError as e:
        out.append(label + '!' + str(e.errno))
def read():
    # What the kernel kept of the file's pages let go, so that the read reaches the file.
    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    return os.pread(fd, 100000, 0)
def calls(which):
    for c in which.split(','):
        if c == 'read': tryit('read', read)
        elif c == 'write': tryit('write', lambda: os.pwrite(fd, b'RUN-WROTE', 0))
        elif c == 'mark': tryit('mark', lambda: os.pwrite(fd, b'x', 0))
        elif c == 'truncate': tryit('truncate', lambda: os.ftruncate(fd, 9))
        elif c == 'size': tryit('size', lambda: os.fstat(fd).st_size)
        elif c == 'many':
            # Other files read, so that this one is no longer among the last few used.
            for n in sorted(os.listdir(os.path.join(app, 'many'))):
                with open(os.path.join(app, 'many', n)) as f: f.read()
        elif c == 'list': os.listdir(app)
        elif c == 'link': os.link(os.path.join(app, name), os.path.join(app, 'second.txt'))
if 'link' in before.split(','): calls('link')
fd = os.open(os.path.join(app, opened), os.O_RDWR if flags == 'rw' else os.O_RDONLY)
calls(','.join(c for c in before.split(',') if c != 'link'))
with open('ready', 'w') as f: f.write('r\n')
with open('go') as f: f.readline()
calls(after)
print(' '.join(out))
)";

class ServedHeld : public Served {
 protected:
  ServedHeld() {
    write_file(workspace() / "holder.py", kHolder);
    for (int i = 0; i < 40; ++i) write_file(app() / "many" / ("f" + std::to_string(i)), "many\n");
  }
  // Runs the holder on `name` of the project while the test takes the person's turn (`person_turn`)
  // between the calls `before` and `after`: what the run said.
  std::string held_while(const std::string& name, const std::string& flags, const std::string& before,
                         const std::string& after, const std::function<void()>& person_turn,
                         const std::string& opened = {}) {
    Turns turns(workspace());
    auto run = std::async(std::launch::async, [&] {
      return by_rule("python3 holder.py '" + app().native() + "' " + name + " " + flags + " " + before + " " + after +
                     (opened.empty() ? "" : " " + opened));
    });
    if (!turns.started()) {
      const sandbox::Output out = run.get();
      ADD_FAILURE() << "the run never took its turn: " << out.stdout_text << out.stderr_text;
      return {};
    }
    person_turn();
    turns.let_go();
    const sandbox::Output out = run.get();
    EXPECT_EQ(out.code, 0) << out.stderr_text;
    return out.stdout_text;
  }
};

// The inode number of `p` on the disk.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

}  // namespace

// The person removes a file the run holds open and makes new files until one takes its inode number
// (ext4 gives a freed number again at once): after the run lists the folder, its descriptor reads and
// writes nothing of the new file.
TEST_F(ServedHeld, ARemovedFilesDescriptorNeverReachesTheFileThatTakesItsNumber) {
  write_file(app() / "old.log", "OLD-LOG\n");
  fs::path taker;
  const std::string said = held_while("old.log", "rw", "size", "list,read,write,truncate,list,read", [&] {
    const ino_t was = inode_of(app() / "old.log");
    fs::remove(app() / "old.log");
    for (int i = 0; i < 2000 && taker.empty(); ++i) {
      const fs::path p = app() / ("new" + std::to_string(i) + ".txt");
      write_file(p, "PERSON-NEW-" + std::to_string(i) + "\n");
      if (inode_of(p) == was) taker = p;
    }
  });
  if (taker.empty()) GTEST_SKIP() << "this disk gave no new file the removed file's inode number: " << said;
  EXPECT_FALSE(has(said, "PERSON-NEW")) << said;
  EXPECT_TRUE(has(read_file(taker), "PERSON-NEW-")) << read_file(taker);
  EXPECT_FALSE(has(read_file(taker), "RUN-WROTE"));
  EXPECT_EQ(fs::file_size(taker), read_file(taker).size());
}

// What the person does to a file the run holds open and has read, and what the run's descriptor then
// reads, writes, truncates and reads again, as on the disk: a file removed or saved over by a rename
// is the run's alone still (also once many other files were read since), one renamed to another plain
// name is that name's, and what the person saved is left as they saved it.
TEST_F(ServedHeld, AHeldFileWhoseNamesGoReadsAndWritesAsOnTheDisk) {
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> person;
    std::string after;  // the run's calls after the person's turn
    std::vector<std::pair<std::string, std::string>> files;  // then on the disk
  } cases[] = {
      {"removed", [](const fs::path& a) { fs::remove(a / "held.txt"); }, "read,write,truncate,read,size", {}},
      {"removed, many read since", [](const fs::path& a) { fs::remove(a / "held.txt"); },
       "many,list,read,write,truncate,read,size", {}},
      {"saved over by a rename",
       [](const fs::path& a) {
         write_file(a / "held.txt.new", "PERSON-SAVED\n");
         fs::rename(a / "held.txt.new", a / "held.txt");
       },
       "many,list,read,write,truncate,read,size", {{"held.txt", "PERSON-SAVED\n"}}},
      {"renamed", [](const fs::path& a) { fs::rename(a / "held.txt", a / "moved.txt"); },
       "list,read,write,truncate,read,size", {{"moved.txt", "RUN-WROTE"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(app() / "moved.txt");
    write_file(app() / "held.txt", "HELD-TEXT\n");
    const std::string said = held_while("held.txt", "rw", "read", c.after, [&] { c.person(app()); });
    EXPECT_TRUE(has(said, "read=b'HELD-TEXT\\n' write=9 truncate=None read=b'RUN-WROTE' size=9")) << said;
    for (const auto& [name, text] : c.files) EXPECT_EQ(read_file(app() / name), text) << name;
  }
}

// Python's temporary file in the folder (made and removed at once) reads back what was written, and
// truncates, also after many other files were read.
TEST_F(ServedHeld, ATemporaryFileReadsBackWhatWasWritten) {
  const sandbox::Output out = by_rule(
      "cd '" + app().native() +
      "' && python3 -c \"import tempfile, os\n"
      "f = tempfile.TemporaryFile(dir='.')\nf.write(b'TEMP-TEXT' * 1000)\nf.flush()\n"
      "[open(os.path.join('many', n)).read() for n in sorted(os.listdir('many'))]\n"
      "os.posix_fadvise(f.fileno(), 0, 0, os.POSIX_FADV_DONTNEED)\nf.seek(0)\nprint(len(f.read()))\nf.truncate(4)\nf.seek(0)\nprint(f.read())\"");
  EXPECT_EQ(out.code, 0) << out.stderr_text;
  EXPECT_EQ(out.stdout_text, "9000\nb'TEMP'\n") << out.stderr_text;
}

// The names a held file comes to have decide what the run does with it: the person's save through a
// plain temporary name renamed over the tracked, read-only `.envrc` is not written, a file renamed to a
// hidden name (also one the run gave a second name first) is not read; renamed to another plain name,
// both go on.
TEST_F(ServedHeld, AHeldFileIsJudgedByTheNamesItHasNow) {
  person_repository();
  write_file(app() / ".envrc", "A=0\n");
  ASSERT_EQ(person("cd '" + app().native() + "' && git add .envrc && git -c user.name=P -c user.email=p@x commit -qm envrc"),
            0);
  struct Case {
    std::string what;
    std::string name, flags, before, after, opened;
    std::function<void(const fs::path&)> person;
    std::string said;  // part of what the run says
    std::vector<std::pair<std::string, std::string>> files;
  } cases[] = {
      {"a save renamed over .envrc", "sedAB12", "rw", "mark", "write,read", "",
       [](const fs::path& a) {
         write_file(a / "sedAB12", "A=1\n");
         fs::rename(a / "sedAB12", a / ".envrc");
       },
       "mark=1 write!13", {{".envrc", "A=1\n"}}},
      {"a save renamed to a plain name", "sedAB12", "rw", "mark", "write,read", "",
       [](const fs::path& a) {
         write_file(a / "sedAB12", "A=1\n");
         fs::rename(a / "sedAB12", a / "plain.txt");
       },
       "write=9 read=b'RUN-WROTE'", {{"plain.txt", "RUN-WROTE"}, {".envrc", "A=0\n"}}},
      {"a read file renamed to .env", "notes.txt", "r", "read", "list,read,size", "",
       [](const fs::path& a) {
         fs::rename(a / "notes.txt", a / ".env");
         write_file(a / ".env", "SECRET-KEY\n");
       },
       "read!13", {}},
      {"a read file renamed to another plain name", "notes.txt", "r", "read", "list,read", "",
       [](const fs::path& a) { fs::rename(a / "notes.txt", a / "other.txt"); }, "read=b'NOTES\\n' read=b'NOTES\\n'",
       {{"other.txt", "NOTES\n"}}},
      {"a second name's file renamed to .env", "notes.txt", "r", "link,read", "list,read", "second.txt",
       [](const fs::path& a) {
         fs::rename(a / "notes.txt", a / ".env");
         person("echo SECRET-KEY >> '" + (a / ".env").native() + "'");
       },
       "read!13", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(app() / "plain.txt");
    fs::remove(app() / "other.txt");
    fs::remove(app() / "second.txt");
    write_file(app() / ".env", "SECRET-ENV\n");
    write_file(app() / ".envrc", "A=0\n");
    write_file(app() / "notes.txt", "NOTES\n");
    write_file(app() / "sedAB12", "");
    const std::string said = held_while(c.name, c.flags, c.before, c.after, [&] { c.person(app()); }, c.opened);
    EXPECT_TRUE(has(said, c.said)) << said;
    EXPECT_FALSE(has(said, "SECRET")) << said;
    for (const auto& [name, text] : c.files) EXPECT_EQ(read_file(app() / name), text) << name;
  }
}

// The person's `sed -i` of the tracked `.envrc` 30 times and of a 14 kB `.env` 50 times while a run
// opens every new `sed*` file it sees, for writing or for reading, and once its name is gone writes or
// reads it: `.envrc` holds only the person's lines, and nothing of `.env` is read.
TEST_F(ServedHeld, ThePersonsSedInPlaceNeverTakesTheRunsWritesNorShowsItReads) {
  person_repository();
  // Of some size, so that sed's temporary file stands a moment before it is renamed.
  std::string comments;
  while (comments.size() < 14000) comments += "# a line of the person's settings, kept as it is\n";
  write_file(app() / ".envrc", "A=0\n" + comments);
  ASSERT_EQ(person("cd '" + app().native() + "' && git add .envrc && git -c user.name=P -c user.email=p@x commit -qm envrc"),
            0);
  std::string env;
  for (int i = 0; env.size() < 14000; ++i) env += "API_KEY_" + std::to_string(i) + "=SECRET" + std::to_string(i) + "\n";
  write_file(app() / ".env", env);
  // The run's watcher: every new sed* file opened (one for reading read a byte of, while it is a
  // plain file), and once its name is gone and the folder listed, written or read.
  write_file(workspace() / "watcher.py", R"(import os, sys, time
app, flags = sys.argv[1:3]
held, out, caught, said = {}, [], 0, False
deadline = time.monotonic() + 120
while time.monotonic() < deadline and not os.path.exists('stop'):
    for n in os.listdir(app):
        if n.startswith('sed') and n not in held:
            try:
                held[n] = os.open(os.path.join(app, n), os.O_RDWR if flags == 'rw' else os.O_RDONLY)
                if flags != 'rw': os.pread(held[n], 1, 0)
            except OSError:
                pass
    for n, fd in list(held.items()):
        if fd is None or os.path.exists(os.path.join(app, n)):
            continue
        os.listdir(app)
        caught += 1
        try:
            if flags == 'rw': os.pwrite(fd, b'AGENT=1\n', 0)
            else:
                # What the kernel kept of the byte's page (and those it read ahead, while the file
                # was a plain one) let go: what is read now comes from the file.
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
                out.append(os.pread(fd, 100000, 0).decode(errors='replace'))
        except OSError:
            pass
        os.close(fd)
        held[n] = None
    if not said:
        with open('ready', 'w') as f: f.write('r\n')
        said = True
print('caught', caught)
print(''.join(out))
)");
  struct Case {
    std::string file, flags;
    int times;
  } cases[] = {{".envrc", "rw", 30}, {".env", "r", 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    fs::remove(workspace() / "stop");
    Turns turns(workspace());
    auto run = std::async(std::launch::async, [&] { return by_rule("python3 watcher.py '" + app().native() + "' " + c.flags); });
    // The person's edits begin once the run watches.
    EXPECT_TRUE(turns.started());
    for (int i = 0; i < c.times; ++i) {
      const std::string expression = c.file == ".envrc" ? "s/A=[0-9]*/A=" + std::to_string(i) + "/" : "s/SECRET/SECRET/";
      EXPECT_EQ(person("cd '" + app().native() + "' && sed -i '" + expression + "' " + c.file), 0);
    }
    write_file(workspace() / "stop", "");
    const sandbox::Output out = run.get();
    EXPECT_EQ(out.code, 0) << out.stderr_text;
    EXPECT_FALSE(has(out.stdout_text, "SECRET")) << out.stdout_text.substr(0, 400);
    if (c.file == ".envrc") EXPECT_EQ(read_file(app() / ".envrc"), "A=" + std::to_string(c.times - 1) + "\n" + comments);
    else EXPECT_EQ(read_file(app() / ".env"), env);
    std::cout << c.file << ": " << out.stdout_text.substr(0, out.stdout_text.find('\n')) << " of " << c.times << "\n";
  }
}
