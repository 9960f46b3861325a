// What a standing rule takes of the shell's own words around its programs: the assignments before
// them and the arguments of the shell's own commands.
#include "sandbox/allow.hpp"

#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

using namespace tolvet;
using namespace tolvet::allow;
using tolvet::testing::ScopedEnv;

namespace {

Rule program(std::string v) { return Rule{Rule::Kind::program, std::move(v)}; }

// The search path an approved run gets here: the system's folders alone.
constexpr std::string_view kSystemPath = "/usr/local/bin:/usr/bin:/bin";

}  // namespace

// The language, the time zone and the terminal's looks may be set before a ruled program with plain
// values; a value that could name a file of the command's own (a message catalog, a zone file) keeps
// every rule off.
TEST(AllowPrograms, AnAssignmentBeforeARuledProgramNamesNoFile) {
  ScopedEnv path("PATH", std::string(kSystemPath));
  const std::vector<Rule> rules = {program("ls"), program("cp")};
  const std::string reason = "touches ~/Desktop/nothing, outside its workspace";
  struct Case {
    std::string assignments;
    bool allowed;
  } cases[] = {
      {"LC_ALL=C.UTF-8 LANGUAGE=../../data/workspaces/1-x/m1", false},
      {"LANGUAGE=drafts/m1", false},
      {"LANGUAGE=/tmp/m1", false},
      {"LANGUAGE=de_DE:..", false},
      {"LC_MESSAGES=./m1/x", false},
      {"LANG=$PWD", false},
      {"LANG=~", false},
      {"LC_ALL=C*", false},
      {"TZ=/tmp/zone", false},
      {"TZ=:/tmp/zone", false},
      {"TZ=../../tmp/zone", false},
      {"TZ=:Europe/../../../tmp/zone", false},
      {"TERM=../../tmp/t", false},
      {"COLUMNS=$W", false},
      {"NLSPATH=/tmp/%N", false},
      {"LOCPATH=/tmp", false},
      {"TZDIR=/tmp", false},
      {"LC_ALL=C.UTF-8", true},
      {"LANG=en_US.UTF-8 LANGUAGE=de_DE:en", true},
      {"LC_TIME=de_DE.UTF-8@euro LC_ALL=", true},
      {"TZ=Europe/Berlin", true},
      {"TZ=:Europe/Berlin", true},
      {"TZ=UTC+3", true},
      {"TERM=xterm-256color COLUMNS=120 NO_COLOR=1", true},
  };
  for (const Case& c : cases) {
    for (const std::string& command : {c.assignments + " ls ~/Desktop/nothing", c.assignments + "; ls ~/Desktop/nothing"}) {
      EXPECT_EQ(allows_command(rules, command, reason), c.allowed) << command;
      EXPECT_EQ(suggest_for_command(command, reason).has_value(), c.allowed) << command;
    }
  }
}

// A rule for umask stands for reading the mask or tightening it, never for letting others write what
// the run makes.
TEST(AllowPrograms, UmaskUnderARuleKeepsOthersFromWriting) {
  ScopedEnv path("PATH", std::string(kSystemPath));
  const std::vector<Rule> rules = {program("umask"), program("touch")};
  const std::string reason = "touches ~/Desktop/x, outside its workspace";
  struct Case {
    std::string mask;
    bool allowed;
  } cases[] = {
      {"000", false}, {"0", false},     {"002", false},  {"020", false}, {"0700", false}, {"g+w", false},
      {"u=rwx,g=rwx,o=rwx", false},     {"-S 000", false}, {"$M", false}, {"0o22", false}, {"99", false},
      {"", true},     {"-S", true},     {"-p", true},    {"022", true},  {"0022", true},  {"077", true},
      {"027", true},  {"-S 066", true}, {"-- 0222", true},
  };
  for (const Case& c : cases) {
    const std::string command = "umask " + c.mask + "; touch ~/Desktop/x";
    EXPECT_EQ(allows_command(rules, command, reason), c.allowed) << command;
    EXPECT_EQ(suggest_for_command(command, reason).has_value(), c.allowed) << command;
  }
}
