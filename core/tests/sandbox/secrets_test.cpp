// The key agents' sockets found in a home's hidden folders: searched for once, and each folder
// listed again only when it changed.
#include "sandbox/secrets.hpp"
#include "sandbox/socket_search.hpp"

#include "base/clock.hpp"
#include "listening_socket.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

using namespace tolvet;
using namespace tolvet::testing;

namespace fs = std::filesystem;

namespace {

class AgentSockets : public ::testing::Test {
 protected:
  AgentSockets() {
    for (const char* f : {".keys", ".cache/tool/run", ".gnupg", "Documents"}) fs::create_directories(human() / f);
  }
  fs::path human() const { return dir_.path() / "human"; }
  bool found(const fs::path& socket) const {
    const std::vector<fs::path> s = sandbox::agent_sockets();
    return std::find(s.begin(), s.end(), socket) != s.end();
  }
  // The looks that listed any folder of the home.
  std::uint64_t searches() const { return sandbox::home_socket_listings(human()); }

 private:
  TempDir dir_;
  ScopedEnv home_{"HOME", (dir_.path() / "human").native()};
};

}  // namespace

// A socket made, or removed, in a folder the search looks through is seen at the next look, which
// lists that folder again, once; while nothing there changes, nothing is listed again.
TEST_F(AgentSockets, AreLookedForAgainOnlyWhereAFolderLookedThroughChanges) {
  // Folders made well before the runs, as a person's are.
  clock::Override later(std::chrono::system_clock::now() + std::chrono::hours(1));
  const fs::path top = human() / ".keys" / "S.gpg-agent", deep = human() / ".cache" / "tool" / "run" / "agent.sock";
  EXPECT_FALSE(found(top));
  EXPECT_FALSE(found(top));
  EXPECT_EQ(searches(), 1u);

  std::vector<std::unique_ptr<Listening>> listening;
  struct Case {
    const char* what;
    std::function<void()> change;
    bool top, deep;
  } cases[] = {
      {"a socket made in a hidden folder", [&] { listening.push_back(std::make_unique<Listening>(top)); }, true, false},
      {"one made three folders deep", [&] { listening.push_back(std::make_unique<Listening>(deep)); }, true, true},
      {"the first removed", [&] { fs::remove(top); }, false, true},
      {"a plain folder made at the top of the home", [&] { fs::create_directories(human() / "Music"); }, false, true},
  };
  std::uint64_t made = searches();
  for (const Case& c : cases) {
    c.change();
    EXPECT_EQ(found(top), c.top) << c.what;
    EXPECT_EQ(found(deep), c.deep) << c.what;
    EXPECT_EQ(searches(), ++made) << c.what;
  }
  // A file written into a folder below the depth looked through changes no folder listed.
  write_file(human() / ".cache" / "tool" / "run" / "deeper" / "log", "x");
  EXPECT_TRUE(found(deep));
  EXPECT_EQ(searches(), ++made);  // "deeper" was made in a listed folder
  write_file(human() / ".cache" / "tool" / "run" / "deeper" / "log2", "x");
  EXPECT_TRUE(found(deep));
  EXPECT_EQ(searches(), made);
}

// A folder changed a moment before it was listed may change again unseen within the same tick of
// the kernel's clock: it is listed again at the next look, until it has settled.
TEST_F(AgentSockets, AFolderChangedJustBeforeItWasListedIsListedAgain) {
  fs::create_directories(human() / ".keys" / "new");
  EXPECT_FALSE(found(human() / ".keys" / "S.gpg-agent"));
  EXPECT_FALSE(found(human() / ".keys" / "S.gpg-agent"));
  EXPECT_EQ(searches(), 2u);
}

// A socket in a secret folder is hidden with it: the search does not look into one, and the secret
// paths name the folder alone.
TEST_F(AgentSockets, ASocketInASecretFolderIsHiddenWithIt) {
  Listening gpg(human() / ".gnupg" / "S.gpg-agent");
  Listening keys(human() / ".keys" / "S.gpg-agent");
  const std::vector<fs::path> secrets = sandbox::secret_paths();
  const auto has = [&](const fs::path& p) { return std::find(secrets.begin(), secrets.end(), p) != secrets.end(); };
  EXPECT_TRUE(has(human() / ".gnupg"));
  EXPECT_FALSE(has(human() / ".gnupg" / "S.gpg-agent"));
  EXPECT_TRUE(has(human() / ".keys" / "S.gpg-agent"));
}
