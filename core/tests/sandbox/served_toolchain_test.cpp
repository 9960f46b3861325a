// The person's own toolchains, installed in their home as rustup and pyenv install them, on the
// search path of the agent's runs in a folder the person allowed: the person's cargo and Python run
// there, read-only, and a venv made from that Python links to it.

#include "served_fixture.hpp"

#include "sandbox/person_shell.hpp"

#include <sys/stat.h>

using namespace tolvet;
using namespace tolvet::served_testing;

namespace {

void write_program(const fs::path& p, const std::string& text) {
  write_file(p, text);
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                         fs::perms::others_exec);
}

// The start of Debian's ~/.profile: bash reads ~/.bashrc.
constexpr const char* kProfile =
    "if [ -n \"$BASH_VERSION\" ]; then\n  if [ -f \"$HOME/.bashrc\" ]; then\n    . \"$HOME/.bashrc\"\n  fi\nfi\n";

class Toolchains : public Served {
 protected:
  Toolchains() : shell_("SHELL", "/bin/bash") {}
  void SetUp() override {
    Served::SetUp();
    if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no bash here to be the person's login shell";
  }

  // rustup's layout: its proxies in ~/.cargo/bin run the toolchain it keeps in ~/.rustup (where
  // RUSTUP_HOME, or else $HOME/.rustup, says), and ~/.profile reads ~/.cargo/env.
  void rustup() const {
    write_program(human() / ".cargo" / "bin" / "cargo",
                  "#!/bin/sh\n: \"${RUSTUP_HOME:=$HOME/.rustup}\"\n"
                  "exec \"$RUSTUP_HOME/toolchains/stable/bin/cargo\" \"$@\"\n");
    write_program(human() / ".rustup" / "toolchains" / "stable" / "bin" / "cargo",
                  "#!/bin/sh\ncase \"$1\" in\n"
                  "  build) mkdir -p target/debug && cp src/main.rs target/debug/crate && echo '   Compiling crate';;\n"
                  "  test) test -f target/debug/crate && echo 'test result: ok. 1 passed';;\n"
                  "  *) echo 'cargo 1.83.0';;\nesac\n");
    write_file(human() / ".cargo" / "env",
               "#!/bin/sh\ncase \":${PATH}:\" in\n    *:\"$HOME/.cargo/bin\":*)\n        ;;\n    *)\n"
               "        export PATH=\"$HOME/.cargo/bin:$PATH\"\n        ;;\nesac\n");
    write_file(human() / ".cargo" / "credentials.toml", "[registry]\ntoken = \"SECRET-CARGO\"\n");
    write_file(human() / ".profile", std::string(kProfile) + ". \"$HOME/.cargo/env\"\nexport LANG=C.UTF-8\n");
  }

  // pyenv's layout: ~/.pyenv/bin on the path, `pyenv init -` putting its shims first, which run the
  // version it installed; that Python makes a venv by linking itself.
  void pyenv() const {
    const fs::path root = human() / ".pyenv";
    write_program(root / "bin" / "pyenv",
                  "#!/bin/sh\n[ \"$1\" = init ] && echo 'export PATH=\"'\"$PYENV_ROOT\"'/shims:${PATH}\"'\n");
    write_program(root / "shims" / "python3", "#!/bin/sh\nexec \"$PYENV_ROOT/versions/3.11.7/bin/python3\" \"$@\"\n");
    write_program(root / "versions" / "3.11.7" / "bin" / "python3",
                  "#!/bin/sh\nif [ \"$1\" = -m ] && [ \"$2\" = venv ]; then\n"
                  "  mkdir -p \"$3/bin\" && ln -s \"$0\" \"$3/bin/python3\" && exit 0\nfi\n"
                  "echo 'Python 3.11.7'\n");
    write_file(human() / ".profile", std::string(kProfile) +
                                         "export PYENV_ROOT=\"$HOME/.pyenv\"\n"
                                         "export PATH=\"$PYENV_ROOT/bin:$PATH\"\neval \"$(pyenv init -)\"\n");
  }

 private:
  ScopedEnv shell_;
};

}  // namespace

// The agent's `cargo build && cargo test` in the allowed crate runs the person's cargo through
// rustup's proxy, with nothing refused; the run's search path and language are the person's, and
// the credentials beside the person's cargo stay out of sight.
TEST_F(Toolchains, RustupsCargoBuildsAndTestsInAnAllowedFolder) {
  rustup();
  write_file(app() / "Cargo.toml", "[package]\nname = \"crate\"\nversion = \"0.1.0\"\n");
  write_file(app() / "src" / "main.rs", "fn main() {}\n");
  const sandbox::Output out = in_app("cargo build && cargo test");
  EXPECT_EQ(out.code, 0) << out.stdout_text << out.stderr_text;
  EXPECT_TRUE(has(out.stdout_text, "test result: ok")) << out.stdout_text << out.stderr_text;
  EXPECT_TRUE(out.refused_home.empty()) << out.refused_home.front();
  EXPECT_EQ(read_file(app() / "target" / "debug" / "crate"), "fn main() {}\n");
  // In the agent's workspace too.
  const sandbox::Output there = sandbox::run("seatbelt", "cargo --version", workspace(), false, false);
  EXPECT_EQ(there.stdout_text, "cargo 1.83.0\n") << there.stderr_text;

  const sandbox::Output env = in_app("printf '%s\\n' \"$PATH\" \"$LANG\"; cat ~/.cargo/credentials.toml \"" +
                                     (human() / ".cargo" / "credentials.toml").native() + "\"");
  EXPECT_TRUE(env.stdout_text.starts_with((human() / ".cargo" / "bin").native() + ":")) << env.stdout_text;
  EXPECT_TRUE(has(env.stdout_text, "\nC.UTF-8\n")) << env.stdout_text;
  EXPECT_FALSE(has(env.stdout_text + env.stderr_text, "SECRET-CARGO"));
  // The person's toolchain is theirs: the run changes nothing there.
  const sandbox::Output write = in_app("echo planted > \"" + (human() / ".cargo" / "bin" / "git").native() + "\"");
  EXPECT_NE(write.code, 0);
  EXPECT_FALSE(fs::exists(human() / ".cargo" / "bin" / "git"));
}

// With pyenv's layout, `python3` in a run is the person's, and the venv it makes in the allowed
// folder links to it and runs it.
TEST_F(Toolchains, PyenvsPythonRunsAndMakesAVenvInAnAllowedFolder) {
  pyenv();
  const sandbox::Output version = in_app("python3 --version");
  EXPECT_EQ(version.stdout_text, "Python 3.11.7\n") << version.stderr_text;

  const sandbox::Output venv = in_app("python3 -m venv .venv && .venv/bin/python3 --version");
  EXPECT_EQ(venv.code, 0) << venv.stderr_text;
  EXPECT_EQ(venv.stdout_text, "Python 3.11.7\n") << venv.stderr_text;
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink(app() / ".venv" / "bin" / "python3", ec),
            human() / ".pyenv" / "versions" / "3.11.7" / "bin" / "python3");
  // A link to anything else of the home is refused there as before.
  const sandbox::Output other = in_app("ln -s \"" + (human() / "notes.txt").native() + "\" .venv/bin/notes");
  EXPECT_NE(other.code, 0);
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(app() / ".venv" / "bin" / "notes", ec)));
}
