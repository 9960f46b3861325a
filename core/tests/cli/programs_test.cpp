// Finding a coding-agent program, its search path and its clean environment.
#include "temp_home.hpp"

#include "base/error.hpp"
#include "cli/programs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace tolvet::testing {
namespace {

namespace fs = std::filesystem;
using claude_code::find_cli;

class FindCli : public ::testing::Test {
 protected:
  FindCli()
      : home_env_("HOME", (dir_.path() / "home").string()),
        path_env_("PATH", (dir_.path() / "p1").string() + "::" + (dir_.path() / "p2").string()),
        var_env_("TOLVET_FAKE_PROGRAM", std::nullopt) {
    fs::create_directories(dir_.path() / "home");
  }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path root() const { return dir_.path(); }
  // A program file (not executable: finding it does not ask for that).
  fs::path place(const fs::path& folder) {
    fs::create_directories(folder);
    write_file(folder / kName, "#!/bin/sh\n");
    return folder / kName;
  }
  std::optional<fs::path> find() { return find_cli(kName, "TOLVET_FAKE_PROGRAM", {".claude/local"}); }

  static constexpr const char* kName = "tolvet-test-program-3f1c";
  TempDir dir_;
  ScopedEnv home_env_, path_env_, var_env_;
};

TEST_F(FindCli, TheVariableWinsOnlyWhenItNamesAFile) {
  const fs::path on_path = place(root() / "p2");
  const fs::path elsewhere = place(root() / "elsewhere");
  {
    ScopedEnv v("TOLVET_FAKE_PROGRAM", elsewhere.string());
    EXPECT_EQ(find(), elsewhere);
  }
  for (const std::string& ignored : {(root() / "elsewhere").string(), (root() / "missing").string(), std::string()}) {
    SCOPED_TRACE(ignored);
    ScopedEnv v("TOLVET_FAKE_PROGRAM", ignored);
    EXPECT_EQ(find(), on_path);
  }
}

TEST_F(FindCli, SearchesPathThenTheHomeFoldersInOrder) {
  EXPECT_EQ(find(), std::nullopt);
  // Each placement is found until one that comes earlier is placed.
  const std::vector<fs::path> later_first = {
      home() / ".nvm/versions/node/v20.1.0/bin",
      home() / ".nvm/versions/node/v9.0.0/bin",
      home() / ".npm-global/bin",
      home() / ".local/bin",
      home() / ".claude/local",
      root() / "p2",
      root() / "p1",
  };
  for (const auto& folder : later_first) {
    SCOPED_TRACE(folder.string());
    const fs::path placed = place(folder);
    EXPECT_EQ(find(), placed);
  }
}

TEST_F(FindCli, NvmFoldersGoInDescendingTextOrder) {
  place(home() / ".nvm/versions/node/v9.0.0/bin");
  place(home() / ".nvm/versions/node/v20.1.0/bin");
  place(home() / ".nvm/versions/node/v18.2.0/bin");
  // Text order, not version order: "v9" sorts after "v20".
  EXPECT_EQ(find(), home() / ".nvm/versions/node/v9.0.0/bin" / kName);
}

TEST_F(FindCli, AFolderOfThatNameIsNoProgram) {
  fs::create_directories(root() / "p1" / kName);
  const fs::path placed = place(home() / ".local/bin");
  EXPECT_EQ(find(), placed);
}

TEST(ModelAfter, DropsEveryLeadingCopyOfTheProvidersPrefixOnly) {
  struct Case {
    std::string model, prefix, want;
  };
  const std::vector<Case> cases = {
      {"chatgpt:gpt-x", "chatgpt:", "gpt-x"},
      {"chatgpt:chatgpt:gpt-x", "chatgpt:", "gpt-x"},
      {"chatgpt:", "chatgpt:", ""},
      {"gemini:default", "gemini:", "default"},
      {"claude-code:claude-code:sonnet", "claude-code:", "sonnet"},
      {"sonnet", "claude-code:", "sonnet"},
      {"gpt-x:chatgpt:", "chatgpt:", "gpt-x:chatgpt:"},  // only at the start
      {"chatgpt", "chatgpt:", "chatgpt"},
      {"anything", "", "anything"},  // an empty prefix takes nothing (and ends)
  };
  for (const auto& c : cases) EXPECT_EQ(claude_code::model_after(c.model, c.prefix), c.want) << c.model;
}

TEST(PathFor, IsTheProgramsFolderThenPathThenTheUsualFolders) {
  ScopedEnv path("PATH", "/usr/bin::/bin");
  EXPECT_EQ(claude_code::path_for("/opt/tools/bin/claude"),
            "/opt/tools/bin:/usr/bin:/bin:/opt/homebrew/bin:/usr/local/bin");
  EXPECT_THROW(claude_code::path_for("/opt/odd:folder/claude"), Error);
}

TEST(CleanEnv, CarriesPathTheListedVariablesThatAreSetAndTheExtrasOnly) {
  ScopedEnv path("PATH", "/usr/bin");
  ScopedEnv home("HOME", "/home/someone");
  ScopedEnv user("USER", "someone");
  ScopedEnv lang("LANG", "C.UTF-8");
  ScopedEnv lc_all("LC_ALL", std::nullopt);
  ScopedEnv shell("SHELL", std::nullopt);
  ScopedEnv key("ANTHROPIC_API_KEY", "sk-secret");
  ScopedEnv openai("OPENAI_API_KEY", "sk-other");
  ScopedEnv extra("CODEX_HOME", "/tmp/codex");
  ScopedEnv unset_extra("BROWSER", std::nullopt);

  auto env = claude_code::clean_env("/opt/x/claude", {"CODEX_HOME", "BROWSER", "HOME"});
  std::map<std::string, std::string> got(env.begin(), env.end());
  EXPECT_EQ(got.size(), env.size()) << "a variable appears twice";
  EXPECT_EQ(env.front().first, "PATH");
  EXPECT_EQ(got["PATH"], "/opt/x:/usr/bin:/opt/homebrew/bin:/usr/local/bin");
  EXPECT_EQ(got["HOME"], "/home/someone");
  EXPECT_EQ(got["USER"], "someone");
  EXPECT_EQ(got["LANG"], "C.UTF-8");
  EXPECT_EQ(got["CODEX_HOME"], "/tmp/codex");
  const std::vector<std::string> allowed = {"PATH",     "HOME",     "USER",  "LOGNAME",
                                            "TMPDIR",   "LANG",     "LC_ALL", "LC_CTYPE",
                                            "SHELL",    "__CF_USER_TEXT_ENCODING", "CODEX_HOME"};
  for (const auto& [name, value] : env) EXPECT_NE(std::find(allowed.begin(), allowed.end(), name), allowed.end()) << name;
  EXPECT_FALSE(got.contains("LC_ALL"));
  EXPECT_FALSE(got.contains("SHELL"));
  EXPECT_FALSE(got.contains("BROWSER"));
  EXPECT_FALSE(got.contains("ANTHROPIC_API_KEY"));
  EXPECT_FALSE(got.contains("OPENAI_API_KEY"));
  // The clean environment of a program whose folder can't be on a search path is refused.
  EXPECT_THROW(claude_code::clean_env("/a:b/claude"), Error);
}

}  // namespace
}  // namespace tolvet::testing
