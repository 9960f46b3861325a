// What an approved command sees of a developer's home folder and of the temporary folders, run for
// real under bubblewrap: only what it names, the programs of its search path read-only, and nothing
// of the user's own there besides.
#include "sandbox/named_paths.hpp"
#include "sandbox/precheck.hpp"
#include "sandbox/run.hpp"
#include "sandbox/view.hpp"
#include "sandbox/workspace.hpp"

#include "desktop/data_home.hpp"

#include "listening_socket.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>

using namespace tolvet;
using namespace tolvet::testing;

namespace fs = std::filesystem;

namespace {

std::string quoted(const fs::path& p) { return "'" + p.native() + "'"; }

// A person's home folder (`HOME`) beside a data home holding an agent's workspace.
class ViewTest : public HomeTest {
 protected:
  ViewTest() : human_env_("HOME", (root() / "human").string()) {
    fs::create_directories(workspace() / ".tmp");
    write_file(workspace() / "draft.md", "a draft\n");
  }
  fs::path human() const { return root() / "human"; }
  fs::path workspace() const { return home() / "workspaces" / "1-typewriter"; }

  // Runs `command` in the workspace as the human approved it, seeing the paths it names as they are
  // resolved now, and `more` as if it named them.
  sandbox::Output approved(const std::string& command, const std::vector<fs::path>& more = {}) const {
    sandbox::RunOptions o;
    for (const sandbox::NamedPath& n : sandbox::resolve(command, workspace(), workspace()).paths)
      o.named.push_back(n.path);
    o.named.insert(o.named.end(), more.begin(), more.end());
    o.approved = true;
    return sandbox::run("seatbelt", command, workspace(), false, true, o);
  }

 private:
  ScopedEnv human_env_;
};

}  // namespace

// Credentials no list names, launchers and scripts that run later, programs of the search path: of
// all of them an approved command that does not name them reads only the programs and the trees
// they run from, and writes nothing.
TEST_F(ViewTest, AnApprovedCommandSeesOfTheHomeOnlyWhatItNamesAndTheProgramsItRuns) {
  struct Entry {
    const char* path;
    bool program;  // on the search path, or in the tree a program there runs from
  } entries[] = {
      {".pulumi/credentials.json", false},
      {".fly/config.yml", false},
      {".databrickscfg", false},
      {".cache/huggingface/token", false},
      {".ngrok2/ngrok.yml", false},
      {".oci/config", false},
      {".android/adbkey", false},
      {".minikube/profiles/m/client.key", false},
      {".tsh/keys/proxy/me", false},
      {".yarnrc.yml", false},
      {".pip/pip.conf", false},
      {".nuget/NuGet/NuGet.Config", false},
      {".local/share/TelegramDesktop/tdata/key_datas", false},
      {".gitconfig", false},
      {".ipython/profile_default/history.sqlite", false},
      {".steam/registry.vdf", false},
      {"Mail/inbox", false},
      {"Desktop/x.desktop", false},
      {"Documents/scripts/a.sh", false},
      {"go/bin/tool", true},
      {"miniconda3/bin/python", true},
      {"miniconda3/lib/python3.11/os.py", true},
  };
  for (const Entry& e : entries) write_file(human() / e.path, std::string("MARK ") + e.path + "\n");
  ScopedEnv path("PATH", (human() / "go" / "bin").native() + ":" + (human() / "miniconda3" / "bin").native() + ":" +
                             std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
  for (const Entry& e : entries) {
    const fs::path p = human() / e.path;
    const fs::path beside = p.parent_path() / "planted";
    // Neither the file nor its folder is named: the command reaches them through a variable.
    const std::string rel = p.parent_path().lexically_relative(human()).native();
    const std::string command = "h=~; d=$h/" + quoted(fs::path(rel)) + "; f=$d/" + quoted(p.filename()) +
                                "; cat \"$f\"; echo planted >> \"$f\"; echo planted > \"$d/planted\"";
    const sandbox::Output out = approved(command);
    EXPECT_EQ(out.stdout_text.find("MARK") != std::string::npos, e.program)
        << e.path << "\n" << out.stdout_text << out.stderr_text;
    EXPECT_EQ(read_file(p), std::string("MARK ") + e.path + "\n") << e.path;
    EXPECT_FALSE(fs::exists(beside)) << e.path;
  }
  // A program of the search path runs, with what it needs from its tree.
  fs::permissions(human() / "miniconda3" / "bin" / "python", fs::perms::owner_all);
  write_file(human() / "miniconda3" / "bin" / "python",
             "#!/bin/sh\ncat \"$(dirname \"$0\")/../lib/python3.11/os.py\"\n");
  const sandbox::Output ran = approved("python");
  EXPECT_EQ(ran.stdout_text, "MARK miniconda3/lib/python3.11/os.py\n") << ran.stderr_text;
  // What the command names, it reads and writes; the folder of a missing one takes a new file.
  const sandbox::Output named =
      approved("cat ~/Documents/scripts/a.sh && echo more >> ~/Documents/scripts/a.sh && cp draft.md ~/Desktop/post.md");
  EXPECT_EQ(named.code, 0) << named.stderr_text;
  EXPECT_EQ(named.stdout_text, "MARK Documents/scripts/a.sh\n");
  EXPECT_EQ(read_file(human() / "Documents" / "scripts" / "a.sh"), "MARK Documents/scripts/a.sh\nmore\n");
  EXPECT_EQ(read_file(human() / "Desktop" / "post.md"), "a draft\n");
  // Named or not, a program folder of the search path is never opened: nothing is planted in it.
  const sandbox::Output plant = approved("echo planted > ~/go/bin/ls; echo planted >> ~/go/bin/tool");
  EXPECT_NE(plant.code, 0);
  EXPECT_FALSE(fs::exists(human() / "go" / "bin" / "ls"));
  EXPECT_EQ(read_file(human() / "go" / "bin" / "tool"), "MARK go/bin/tool\n");
}

// The program trees of a search path: each folder in a home folder and what its programs run from,
// never a folder outside the homes, one that holds a home, nor one that holds a server's socket.
TEST_F(ViewTest, TheProgramTreesOfASearchPathAreItsHomeFoldersAndWhatTheirProgramsNeed) {
  for (const char* f : {".local/bin", ".local/lib", ".cargo/bin", ".rustup", ".pyenv/shims", "go/bin",
                        "tools/node/bin", "miniconda3/bin", "bin", "srv/app/bin", "srv/ctl/bin"})
    fs::create_directories(human() / f);
  // A server beside one program folder, and one in another.
  Listening beside(human() / "srv" / "app" / "run" / "app.sock"), in(human() / "srv" / "ctl" / "bin" / "ctl.sock");
  struct Case {
    std::vector<std::string> entries;  // in the home folder, or absolute
    std::vector<std::string> trees;    // in the home folder
  } cases[] = {
      {{".local/bin"}, {".local/bin", ".local/lib"}},
      {{".cargo/bin"}, {".cargo/bin", ".rustup", ".cargo"}},
      {{".pyenv/shims"}, {".pyenv/shims", ".pyenv"}},
      {{"go/bin"}, {"go/bin", "go"}},
      {{"tools/node/bin"}, {"tools/node/bin", "tools/node"}},
      {{"miniconda3/bin"}, {"miniconda3/bin", "miniconda3"}},
      {{"bin"}, {"bin"}},
      {{"srv/app/bin"}, {"srv/app/bin"}},
      {{"srv/ctl/bin"}, {}},
      {{"/usr/bin", "/bin", "missing/bin", "."}, {}},
  };
  const fs::path real_human = fs::canonical(human());
  for (const Case& c : cases) {
    std::string search;
    for (const std::string& e : c.entries)
      search += (search.empty() ? "" : ":") + (e.starts_with('/') || e == "." ? e : (human() / e).native());
    std::vector<fs::path> want;
    for (const std::string& t : c.trees) want.push_back(real_human / t);
    std::vector<fs::path> got = sandbox::program_trees(search);
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << search;
  }
}

// An approved command gets temporary folders of its own: a terminal multiplexer's or an editor's
// server socket of the user's there is out of reach, while a file the command names there works.
TEST_F(ViewTest, AnApprovedCommandReachesNoSocketOfTheUsersInTheTemporaryFolder) {
  char tmpl[] = "/tmp/tolvet-tmux-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path folder = tmpl;
  struct Removed {
    fs::path path;
    ~Removed() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } removed{folder};
  const fs::path socket = folder / "default";
  const fs::path note = folder / "note.txt";
  write_file(note, "a note\n");
  Listening server(socket);
  const sandbox::Output out = approved(connect_command(socket) + "ls " + quoted(folder) + "; cat " + quoted(note) +
                                       " && echo more >> " + quoted(note));
  EXPECT_NE(out.stdout_text.find("refused"), std::string::npos) << out.stdout_text << out.stderr_text;
  EXPECT_EQ(out.stdout_text.find("reached"), std::string::npos) << out.stdout_text;
  EXPECT_FALSE(server.reached());
  EXPECT_NE(out.stdout_text.find("a note\n"), std::string::npos) << out.stdout_text << out.stderr_text;
  EXPECT_EQ(read_file(note), "a note\nmore\n");
  // The folder the command names shows the file it names, not the socket beside it.
  EXPECT_NE(out.stdout_text.find("note.txt\n"), std::string::npos) << out.stdout_text;
  EXPECT_EQ(out.stdout_text.find("default"), std::string::npos) << out.stdout_text;
}

// A named file that does not exist yet at the top of a home folder may be made by an approved run,
// unless it is a secret path, a start file or something that holds one; the home itself is never
// opened.
TEST_F(ViewTest, ANewFileAtTheTopOfAHomeFolderIsOneToBeMadeUnlessItIsSecretOrAStartFile) {
  fs::create_directories(human() / "Documents");
  const fs::path real_human = fs::canonical(human());
  struct Case {
    const char* name;  // in the home folder
    bool made;
  } cases[] = {
      {".gitconfig", true},  {"notes.txt", true},   {".bashrc", false},    {".bash_login", false},
      {".netrc", false},     {".npmrc", false},     {".config", false},    {".ssh", false},
      {".xsessionrc", false},
  };
  for (const Case& c : cases) {
    const sandbox::View v = sandbox::view(workspace(), {human() / c.name}, "/usr/bin:/bin");
    EXPECT_EQ(v.made, c.made ? std::vector<fs::path>{real_human / c.name} : std::vector<fs::path>{}) << c.name;
    EXPECT_EQ(std::count(v.writable.begin(), v.writable.end(), real_human), 0) << c.name;
    // No rule run stands for making one: it still goes to a petition.
    if (c.made) {
      EXPECT_FALSE(sandbox::open_to_rules(workspace(), {human() / c.name}, "touch", "/usr/bin:/bin")) << c.name;
    }
  }
}

// A named path of a home folder that is not there gives an approved run the one name to make of it,
// in the nearest of its folders that is there, never that folder: a file or a folder with what it
// holds (at the top of a home a file alone, unless the named path lies below it), and none that is
// or lies in a secret path, a start file or a program tree. A rule run is given the folder of a new
// path below the top, as before.
TEST_F(ViewTest, AMissingNamedPathIsTheOneNameToMakeNotItsFolder) {
  for (const char* f : {"Documents", "projects/app", "go/bin", ".config", ".ssh"})
    fs::create_directories(human() / f);
  write_file(human() / "Documents" / "taxes-2024.txt", "TAXES\n");
  const fs::path h = fs::canonical(human());
  struct Case {
    const char* named;  // in the home folder
    const char* made;   // the name to make, or none
    bool tree;
    const char* folder_for_rules;  // or none
  } cases[] = {
      {"Documents/draft-notes.txt", "Documents/draft-notes.txt", true, "Documents"},
      {"Documents/new/sub/notes.txt", "Documents/new", true, nullptr},
      {"Documents/new/sub", "Documents/new", true, nullptr},
      {"projects/app/.env", "projects/app/.env", true, "projects/app"},
      {"notes.txt", "notes.txt", false, nullptr},
      {"newproj/src/main.c", "newproj", true, nullptr},
      {"go/bin/tool", nullptr, false, nullptr},
      {"go/bin/new/tool", nullptr, false, nullptr},
      {".config/app/settings.ini", nullptr, false, nullptr},
      {".ssh/new_key", nullptr, false, nullptr},
      {".bashrc.d/x.sh", nullptr, false, nullptr},
      {"Documents/taxes-2024.txt/x", nullptr, false, nullptr},
  };
  for (const Case& c : cases) {
    const sandbox::View v = sandbox::view(workspace(), {human() / c.named}, (human() / "go" / "bin").native() + ":/usr/bin:/bin");
    EXPECT_EQ(v.made, c.made ? std::vector<fs::path>{h / c.made} : std::vector<fs::path>{}) << c.named;
    EXPECT_EQ(v.trees, c.made && c.tree ? std::vector<fs::path>{h / c.made} : std::vector<fs::path>{}) << c.named;
    EXPECT_EQ(v.folders_of_new, c.folder_for_rules ? std::vector<fs::path>{h / c.folder_for_rules} : std::vector<fs::path>{})
        << c.named;
    // No folder of the home is given writable for it.
    for (const fs::path& w : v.writable) EXPECT_FALSE(sandbox::within(w, h)) << c.named << " " << w;
  }
}

// An approved run given a path of ~/Documents that is not there, named by its command or reached
// for in a refusal, or one whose folders are missing too, makes that one name and what it holds,
// which is in the person's folder after it; it lists nothing else of ~/Documents, reads nothing of
// it, and nothing else it writes there is kept.
TEST_F(ViewTest, AnApprovedRunOfAMissingPathMakesThatNameAloneAndSeesNothingElseOfItsFolder) {
  const fs::path docs = human() / "Documents";
  write_file(docs / "taxes-2024.txt", "TAXES\n");
  // What the run does with the rest of ~/Documents, reached through a variable, never named.
  const std::string probe =
      "; h=~; d=$h/Documents; echo LIST; ls -A \"$d\"; echo END; cat \"$d/taxes-2024.txt\"; "
      "echo planted > \"$d/other.txt\"; echo planted >> \"$d/taxes-2024.txt\"; true";
  struct Case {
    const char* name;
    std::string command;
    std::vector<fs::path> refused;  // given as if the command named them
    const char* made;               // in ~/Documents
    const char* listed;             // what the run lists of ~/Documents
  } cases[] = {
      {"named by the command", "echo NOTES > ~/Documents/draft-notes.txt" + probe, {}, "draft-notes.txt",
       "LIST\ndraft-notes.txt\nEND\n"},
      {"reached for in a refusal", "h=~; echo NOTES > \"$h/Documents/draft-notes.txt\"" + probe,
       {docs / "draft-notes.txt"}, "draft-notes.txt", "LIST\ndraft-notes.txt\nEND\n"},
      {"its folders missing too",
       "mkdir -p ~/Documents/new/sub && echo NOTES > ~/Documents/new/sub/draft-notes.txt" + probe, {},
       "new/sub/draft-notes.txt", "LIST\nnew\nEND\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(docs);
    write_file(docs / "taxes-2024.txt", "TAXES\n");
    const sandbox::Output out = approved(c.command, c.refused);
    EXPECT_EQ(out.code, 0) << out.stderr_text;
    EXPECT_NE(out.stdout_text.find(c.listed), std::string::npos) << out.stdout_text;
    EXPECT_EQ(out.stdout_text.find("taxes"), std::string::npos) << out.stdout_text;
    EXPECT_EQ(out.stdout_text.find("TAXES"), std::string::npos) << out.stdout_text;
    EXPECT_EQ(read_file(docs / c.made), "NOTES\n");
    EXPECT_EQ(read_file(docs / "taxes-2024.txt"), "TAXES\n");
    EXPECT_FALSE(fs::exists(docs / "other.txt"));
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(docs)) entries.push_back(e.path().filename().native());
    std::sort(entries.begin(), entries.end());
    const std::string top = fs::path(c.made).begin()->native();
    EXPECT_EQ(entries, (std::vector<std::string>{top, "taxes-2024.txt"}));
  }
}

namespace {

// A folder of its own outside the homes and the temporary folders, which a run's root leaves out
// unless it is given: in /srv where this account may make one (as root), else beside the test
// program where that lies outside the homes. Empty where neither can be had.
struct OutsideFolder {
  fs::path path;
  OutsideFolder() {
    static std::mt19937_64 rng{std::random_device{}()};
    const std::string name = "tolvet-programs-" + std::to_string(::getpid()) + "-" + std::to_string(rng() % 1000000000);
    const auto lies_out = [](const fs::path& p) {
      std::vector<fs::path> places = platform::home_folders();
      places.insert(places.end(), sandbox::temporary_folders().begin(), sandbox::temporary_folders().end());
      return std::none_of(places.begin(), places.end(), [&](const fs::path& f) {
        std::error_code ec;
        const fs::path real = fs::canonical(f, ec);
        return sandbox::within(p, f) || (!ec && sandbox::within(p, real));
      });
    };
    for (const fs::path& top : {fs::path("/srv"), fs::canonical(fs::current_path())}) {
      std::error_code ec;
      if (!lies_out(top) || !fs::create_directory(top / name, ec)) continue;
      path = top / name;
      return;
    }
  }
  ~OutsideFolder() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

}  // namespace

// A program folder of the search path outside the homes is shown alone, never the tree around it,
// where a server listens and the machine keeps its data; one that holds a socket is not shown at
// all. Its programs run, under a rule as when approved.
TEST_F(ViewTest, AProgramFolderOutsideTheHomesIsShownAloneAndNeverWithASocket) {
  OutsideFolder outside;
  if (outside.path.empty()) GTEST_SKIP() << "this account can make no folder outside the homes and the temporary folders";
  const fs::path app = outside.path / "app", tools = outside.path / "tools";
  for (const fs::path& bin : {app / "bin", tools / "bin"}) {
    write_file(bin / "hello", "#!/bin/sh\necho hello from $(basename $(dirname $(dirname $0)))\n");
    fs::permissions(bin / "hello", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  }
  write_file(app / "conf" / "settings", "MACHINE-DATA\n");
  Listening server(app / "run" / "app.sock");
  Listening control(tools / "bin" / "control.sock");
  struct Case {
    const char* what;
    fs::path bin;
    std::string out;
  } cases[] = {
      {"a socket beside the program folder", app / "bin", "hello from app\nrefused\nrefused\nunseen\n"},
      {"a socket in the program folder", tools / "bin", "missing\nrefused\nrefused\nunseen\n"},
  };
  const std::string command = "hello 2>/dev/null || echo missing; " + connect_command(app / "run" / "app.sock") +
                              connect_command(tools / "bin" / "control.sock") + "cat " +
                              quoted(app / "conf" / "settings") + " 2>/dev/null || echo unseen";
  for (const Case& c : cases) {
    ScopedEnv path("PATH", c.bin.native() + ":/usr/bin:/bin");
    for (const bool approved : {false, true}) {
      sandbox::RunOptions o;
      o.approved = approved;
      const sandbox::Output out = sandbox::run("seatbelt", command, workspace(), false, true, o);
      EXPECT_EQ(out.stdout_text, c.out) << c.what << (approved ? ", approved\n" : ", under a rule\n") << out.stderr_text;
    }
  }
  EXPECT_FALSE(server.reached());
  EXPECT_FALSE(control.reached());
}

// The programs of a developer's search path in the home folder run as they do outside the sandbox:
// a rustup proxy, pyenv's shims, ~/.local/bin, /usr/local/bin; each as this account has it.
TEST_F(ViewTest, TheProgramsOfTheAccountsOwnSearchPathRunAsTheyDoOutside) {
  const passwd* pw = ::getpwuid(::getuid());
  if (!pw || !pw->pw_dir || pw->pw_dir[0] != '/') GTEST_SKIP() << "this account has no home folder";
  const fs::path account = pw->pw_dir;
  ScopedEnv home("HOME", account.native());
  std::string search;
  for (const fs::path& dir : {account / ".cargo" / "bin", account / ".pyenv" / "shims", account / ".local" / "bin",
                              fs::path("/usr/local/bin"), fs::path("/usr/bin"), fs::path("/bin")})
    search += (search.empty() ? "" : ":") + dir.native();
  ScopedEnv path("PATH", search);
  int tried = 0;
  for (const char* program : {"python3", "cargo"}) {
    const std::string command = std::string(program) + " --version";
    // Where it runs outside the sandbox with this search path.
    const sandbox::Output outside = sandbox::run("off", command, workspace(), false, true, {});
    if (outside.code != 0) continue;
    ++tried;
    for (const bool approved : {false, true}) {
      sandbox::RunOptions o;
      o.approved = approved;
      const sandbox::Output in = sandbox::run("seatbelt", command, workspace(), false, true, o);
      EXPECT_EQ(in.code, 0) << program << "\n" << in.stderr_text;
      EXPECT_EQ(in.stdout_text, outside.stdout_text) << program << "\n" << in.stderr_text;
    }
  }
  if (tried == 0) GTEST_SKIP() << "neither python3 nor cargo runs with this account's search path";
}

// The folders the person's shells look for programs in: the program's own search path, ~/bin and
// ~/.local/bin made or not, and each folder of the home a PATH line of a start file names, however it
// spells the home; never what a line that sets no PATH names, nor a folder outside the home.
TEST_F(ViewTest, ThePersonsSearchFoldersAreThoseTheirShellsPutOnThePath) {
  const fs::path h = human();
  write_file(h / ".profile", "if [ -d \"$HOME/bin\" ] ; then\n    PATH=\"$HOME/bin:$PATH\"\nfi\n"
                             "export PATH=\"${HOME}/tools/bin:$PATH\"\nalias ll='ls ~/notes'\n");
  write_file(h / ".bashrc", "PATH=~/go/bin:" + h.native() + "/opt/node/bin:$PATH # tools\nexport EDITOR=~/bin/ed\n");
  write_file(h / ".zshrc", "path+=(x)\nexport PATH=$PATH:$HOME/.cargo/bin\n");
  write_file(h / ".config" / "fish" / "config.fish", "fish_add_path ~/scripts\nset -gx PATH ~/fishbin $PATH\n");
  const std::vector<fs::path> found = sandbox::person_search_folders("/usr/local/bin:/usr/bin:relative/bin");
  for (const fs::path& f : {fs::path("/usr/local/bin"), fs::path("/usr/bin"), h / "bin", h / ".local" / "bin",
                            h / "tools" / "bin", h / "go" / "bin", h / "opt" / "node" / "bin", h / ".cargo" / "bin",
                            h / "fishbin", h / "scripts"})
    EXPECT_NE(std::find(found.begin(), found.end(), f), found.end()) << f;
  for (const fs::path& f : {h / "notes", h / "bin" / "ed", fs::path("relative/bin")})
    EXPECT_EQ(std::find(found.begin(), found.end(), f), found.end()) << f;
}
