// The person's toolchains and search path as the shell tool meets them: the agent's cargo in a folder
// the person allowed runs with no card, the folders installers put first on the person's search path
// are named on the card of what writes there (and of nothing that only runs a program there), and an
// account that cannot serve a folder is offered no rule for it and runs its approvals there.

#include "shell_fixture.hpp"

#include "engine/held.hpp"

using namespace tolvet;
using namespace tolvet::testing;
using namespace tolvet::shell_testing;
namespace fs = std::filesystem;

namespace {

bool is_held(const tools::ToolOutcome& out) { return out.text.starts_with("Held: "); }

void write_program(const fs::path& p, const std::string& text) {
  write_file(p, text);
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                         fs::perms::others_exec);
}

// The person's login shell is bash, whatever the test runner's is.
class Toolchains : public ShellTest {
 protected:
  void SetUp() override {
    if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no bash here to be the person's login shell";
  }
  // Debian's start files with what rustup, pnpm and bun wrote into them, and a PATH line of the
  // person's own in ~/.bash_aliases.
  void start_files() const {
    const fs::path h = fake_home_.path;
    write_file(h / ".profile",
               "if [ -n \"$BASH_VERSION\" ]; then\n  if [ -f \"$HOME/.bashrc\" ]; then\n    . \"$HOME/.bashrc\"\n"
               "  fi\nfi\n. \"$HOME/.cargo/env\"\n");
    write_file(h / ".bashrc",
               "case $- in\n  *i*) ;;\n  *) return;;\nesac\nif [ -f ~/.bash_aliases ]; then\n  . ~/.bash_aliases\nfi\n"
               "# pnpm\nexport PNPM_HOME=\"" + (h / ".local" / "share" / "pnpm").native() +
                   "\"\ncase \":$PATH:\" in\n  *\":$PNPM_HOME:\"*) ;;\n  *) export PATH=\"$PNPM_HOME:$PATH\" ;;\nesac\n"
                   "# pnpm end\n# bun\nexport BUN_INSTALL=\"$HOME/.bun\"\nexport PATH=\"$BUN_INSTALL/bin:$PATH\"\n");
    write_file(h / ".bash_aliases", "alias ll='ls -l'\nexport PATH=\"$HOME/tools/bin:$PATH\"\n");
    write_file(h / ".cargo" / "env",
               "#!/bin/sh\ncase \":${PATH}:\" in\n    *:\"$HOME/.cargo/bin\":*)\n        ;;\n    *)\n"
               "        export PATH=\"$HOME/.cargo/bin:$PATH\"\n        ;;\nesac\n");
    write_program(h / ".cargo" / "bin" / "cargo",
                  "#!/bin/sh\n: \"${RUSTUP_HOME:=$HOME/.rustup}\"\nexec \"$RUSTUP_HOME/toolchains/stable/bin/cargo\" \"$@\"\n");
    write_program(h / ".rustup" / "toolchains" / "stable" / "bin" / "cargo",
                  "#!/bin/sh\ncase \"$1\" in\n  build) mkdir -p target/debug && echo built > target/debug/crate;;\n"
                  "  test) test -f target/debug/crate && echo 'test result: ok. 1 passed';;\n"
                  "  *) echo 'cargo 1.83.0';;\nesac\n");
    for (const fs::path& f : {h / ".local" / "share" / "pnpm", h / ".bun" / "bin", h / "tools" / "bin"})
      fs::create_directories(f);
  }

 private:
  ScopedEnv shell_{"SHELL", "/bin/bash"};
};

}  // namespace

// In the crate the person allowed, the agent's `cargo build && cargo test` runs the person's cargo
// with no card.
TEST_F(Toolchains, ACargoBuildInAnAllowedFolderRunsWithNoCard) {
  if (!platform::can_serve()) GTEST_SKIP() << "this account cannot mount the sandbox's file system here";
  start_files();
  const fs::path crate = fake_home_.path / "projects" / "crate";
  write_file(crate / "Cargo.toml", "[package]\nname = \"crate\"\nversion = \"0.1.0\"\n");
  write_file(crate / "src" / "main.rs", "fn main() {}\n");
  allow::add_suggested(*engine_, project(), Json{{"kind", "folder"}, {"value", crate.native()}});
  const auto out = run("cargo build && cargo test", "~/projects/crate");
  EXPECT_EQ(out, (tools::ToolOutcome{"exit 0\ntest result: ok. 1 passed", std::nullopt, false})) << out.text;
  EXPECT_TRUE(petitions().empty()) << petitions().back().detail.dump();
  EXPECT_EQ(read_file(crate / "target" / "debug" / "crate"), "built\n");
}

// A command that writes a program into a folder rustup, pnpm, bun or the person's ~/.bash_aliases put
// on their search path says so on its card; one that only runs a program there never does.
TEST_F(Toolchains, TheInstallersFoldersAreOnTheCardOfWhatWritesThereAlone) {
  start_files();
  const fs::path ws = engine_->workspace(agent_);
  write_program(ws / "tool", "#!/bin/sh\necho agent\n");
  struct Case {
    std::string command, said;
  } writes[] = {
      {"cp tool ~/.cargo/bin/git", "puts a program in ~/.cargo/bin, which your shells run in place of `git`"},
      {"cp tool ~/.local/share/pnpm/node",
       "puts a program in ~/.local/share/pnpm, which your shells run in place of `node`"},
      {"cp tool ~/.bun/bin/npm", "puts a program in ~/.bun/bin, which your shells run in place of `npm`"},
      {"cp tool ~/tools/bin/ls", "puts a program in ~/tools/bin, which your shells run in place of `ls`"},
  };
  for (const Case& c : writes) {
    const auto out = run(c.command);
    ASSERT_TRUE(is_held(out)) << c.command << "\n" << out.text;
    const Json detail = petitions().back().detail;
    EXPECT_NE(detail["reason"].get<std::string>().find(c.said), std::string::npos) << c.command << "\n" << detail.dump();
    EXPECT_TRUE(detail.contains("programs")) << c.command;
  }
  for (const std::string command : {"~/.cargo/bin/cargo build", "FOO=1 ~/.bun/bin/bun --version > out.txt",
                                    "cd src; ~/tools/bin/lint ."}) {
    const auto out = run(command);
    ASSERT_TRUE(is_held(out)) << command << "\n" << out.text;
    const Json detail = petitions().back().detail;
    EXPECT_EQ(detail["reason"].get<std::string>().find("puts a program"), std::string::npos)
        << command << "\n" << detail.dump();
    EXPECT_FALSE(detail.contains("programs")) << command;
  }
}

// Where the account cannot serve a folder, its card offers no rule for it; with a rule for it all the
// same, the agent's run there goes to the human with a card, and approved commands run on the folder
// itself with what their cards name: the person's .env read, a commit made.
TEST_F(Toolchains, AnAccountThatCannotServeRunsApprovalsInAnAllowedFolder) {
  events_.reset();
  engine_->shutdown();
  engine_.reset();
  EngineOptions o;
  o.start_clock = false;
  o.hooks.can_serve = [] { return false; };
  engine_ = Tolvet::open(Paths::resolve(), std::move(o));
  // Mounts cannot be made where the served folders go, as where the account may not mount them.
  write_file(home() / std::string(platform::kServedFolder), "");

  const fs::path proj = fake_home_.path / "proj";
  write_file(proj / "main.c", "int main(void) { return 0; }\n");
  write_file(proj / ".env", "API_KEY=SECRET-ENV\n");
  ASSERT_EQ(std::system(("cd '" + proj.native() +
                         "' && git init -q && git -c user.name=P -c user.email=p@x add main.c && "
                         "git -c user.name=P -c user.email=p@x commit -qm person")
                            .c_str()),
            0);
  const auto first = run("cat main.c", "~/proj");
  ASSERT_TRUE(is_held(first)) << first.text;
  EXPECT_EQ(petitions().back().detail["always"], nullptr) << petitions().back().detail.dump();

  const std::int64_t folder_card = petitions().back().id;
  // The card the last command went to the human with (beside it, the notes of the agent's turns
  // after each approval, which reach no model here).
  const auto newest = [&] {
    std::int64_t id = 0;
    for (const Petition& p : petitions())
      if (p.detail.contains("command")) id = std::max(id, p.id);
    return id;
  };
  allow::add_suggested(*engine_, project(), Json{{"kind", "folder"}, {"value", proj.native()}});
  const auto again = run("cat main.c", "~/proj");
  ASSERT_TRUE(is_held(again)) << again.text;
  ASSERT_NE(newest(), folder_card);
  engine_->answer(newest(), "approve", "");
  EXPECT_EQ(last_line().code, 0) << last_line().output.value_or("") << last_line().note.value_or("");
  EXPECT_NE(last_line().output.value_or("").find("int main"), std::string::npos);

  const auto env = run("cat ~/proj/.env", "~/proj");
  ASSERT_TRUE(is_held(env)) << env.text;
  ASSERT_NE(newest(), folder_card);
  engine_->answer(newest(), "approve", "");
  EXPECT_EQ(last_line().code, 0) << last_line().output.value_or("") << last_line().note.value_or("");
  EXPECT_NE(last_line().output.value_or("").find("SECRET-ENV"), std::string::npos) << last_line().note.value_or("");

  write_file(proj / "util.c", "int util(void) { return 1; }\n");
  const auto commit = run("git add util.c && git -c user.name=A -c user.email=a@x commit -qm agent", "~/proj");
  ASSERT_TRUE(is_held(commit)) << commit.text;
  ASSERT_NE(newest(), folder_card);
  engine_->answer(newest(), "approve", "");
  EXPECT_EQ(last_line().code, 0) << last_line().output.value_or("") << last_line().note.value_or("");
  EXPECT_EQ(std::system(("cd '" + proj.native() + "' && test \"$(git log --format=%s | head -1)\" = agent").c_str()), 0);
  // None of them asked again: the first card, for the folder, is the one command left to decide.
  for (const Petition& p : petitions())
    EXPECT_TRUE(p.id == folder_card || !p.detail.contains("command")) << p.detail.dump();
}
