/*
 * Stores named secrets for a data home and checks where they end up: token files in the home's
 * connectors folder when TOLVET_VAULT selects the file store, or a platform keyring otherwise. The
 * file tests run with the file store in force; the keyring fixtures unset the variable and install
 * a fake keyring or use a real Secret Service. Small helpers turn absent values and thrown errors
 * into strings, so success and failure can be compared the same way. The last tests go below the
 * store, to private writing and erasing of files, and then to the change mark, which they check by
 * forking a second process.
 */
#include "settings/vault.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>

#include "base/error.hpp"
#include "desktop/keyring.hpp"
#include "session_keyring.hpp"
#include "temp_home.hpp"

namespace fs = std::filesystem;
using tolvet::Error;
using tolvet::Secret;
using tolvet::testing::file_mode;
using tolvet::testing::HomeTest;
using tolvet::testing::read_file;
using tolvet::testing::ScopedEnv;
using tolvet::testing::write_file;
namespace vault = tolvet::vault;
namespace platform = tolvet::platform;

namespace {

// The two sides of the length limit: RulesTable accepts a name of 80 characters and refuses one of
// 81.
const std::string k80(80, 'a');
const std::string k81(81, 'a');

// An in-memory keyring that records what reaches it and can be told to refuse stores.
class FakeKeyring final : public platform::Keyring {
 public:
  struct Item {
    std::string label;
    std::string data;
  };
  // Keyed by service and then account, so storing the same pair again overwrites the item and the
  // size does not grow.
  std::map<std::pair<std::string, std::string>, Item> items;
  // While this is set, a store fails with this status and changes no item. Reads and erasures go
  // on working, so a test can still look at the old secret.
  std::optional<int> refuse_status;
  // Counts reads, lookups, stores and erasures, misses and refusals included, so an unchanged
  // count shows that the keyring was not touched at all.
  int calls = 0;

  // On a miss data keeps whatever it held, so only the return value tells whether a secret was
  // found.
  bool read(const platform::KeyringItemId& id, std::string& data) override {
    ++calls;
    auto it = items.find({id.service, id.account});
    if (it == items.end()) return false;
    data = it->second.data;
    return true;
  }
  bool exists(const platform::KeyringItemId& id) override {
    ++calls;
    return items.count({id.service, id.account}) > 0;
  }
  std::optional<platform::KeyringRefusal> store(const platform::KeyringItemId& id, std::string_view label,
                                                std::string_view data) override {
    ++calls;
    // The refusal comes after the count but before the map is written: the attempt is recorded,
    // and an item already under this key survives.
    if (refuse_status) return platform::KeyringRefusal{*refuse_status, "the keyring is locked"};
    items[{id.service, id.account}] = Item{std::string(label), std::string(data)};
    return std::nullopt;
  }
  void erase(const platform::KeyringItemId& id) override {
    ++calls;
    items.erase({id.service, id.account});
  }
};

std::string value_of(const std::optional<Secret>& s) { return s ? s->expose() : std::string("<none>"); }

// Gives the text of the refusal, or "<stored>" when put returned normally. Only Error is caught;
// another kind of exception escapes and fails the test.
std::string put_error(const fs::path& home, std::string_view name, std::string_view value) {
  try {
    vault::put(home, name, Secret(value));
  } catch (const Error& e) {
    return e.text();
  }
  return "<stored>";
}

// Collects the direct entries in a set, so the order in which the directory is read does not
// matter. With the error_code overload a missing folder gives an empty set instead of an
// exception.
std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

}  // namespace

// Dots are accepted between parts and even at the end, but not at the start or two in a row. Upper
// case, underscores, slashes, blanks and non-ASCII bytes are refused.
TEST(VaultNames, RulesTable) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},       {k81, false},        {".x", false},      {"a..b", false},   {"Key", false},
      {"a_b", false},    {"a/b", false},      {"a b", false},     {"caf\xc3\xa9", false}, {"../x", false},
      {"a", true},       {"github.write", true}, {"signin.google.write", true}, {k80, true},
      {"agent.12.openai", true}, {"a.", true}, {"-", true},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(vault::valid_name(name), valid) << "name: " << name;
}

// The home does not exist, so the tag has to be computable from the path alone. Its value is
// pinned because it is the first half of the keyring account: a different digest would look for
// stored secrets under another account.
TEST(VaultNames, FileAndAccountForms) {
  fs::path home = "/nonexistent/tolvet-home";
  EXPECT_EQ(vault::home_tag(home), "047f2d9a373e");
  EXPECT_EQ(vault::account(home, "key.openai"), "047f2d9a373e/key.openai");
  // A path that is not UTF-8 is digested with its bad bytes replaced by U+FFFD.
  EXPECT_EQ(vault::home_tag("/nonexistent/\xffx"), "94ac91512faa");
  EXPECT_EQ(vault::file(home, "github.write"), home / "connectors" / "github.write.token");
  // Bad names all map to one fixed path inside connectors, so a name such as "../x" cannot lead
  // out of the folder.
  for (const char* bad : {"../x", "..", "", "a/b", "Key"})
    EXPECT_EQ(vault::file(home, bad), home / "connectors" / "invalid.token") << bad;
}

// Trimming goes by whole characters and not by bytes: the no-break space takes two bytes and the
// ideographic space three. Only the ends are trimmed, so the blank inside "a b" stays.
TEST(VaultNames, TrimIsUnicodeWhiteSpace) {
  EXPECT_EQ(vault::trim("  abc\n"), "abc");
  EXPECT_EQ(vault::trim("\xc2\xa0\xe3\x80\x80 a b\t\r\n\xe2\x80\xa8"), "a b");  // NBSP, ideographic space, LS
  EXPECT_EQ(vault::trim(" \n\t "), "");
  EXPECT_EQ(vault::trim("\xe2\x80\x8b" "x"), "\xe2\x80\x8b" "x");  // zero-width space is not white space
}

// Adds nothing to HomeTest but a suite name. Its tests count on the file store being selected,
// which StoreChoiceNeedsExactlyFile confirms once its own overrides have ended.
class VaultFileStore : public HomeTest {};

TEST_F(VaultFileStore, InvalidNamesNeverReachTheFileSystem) {
  // A file at the fallback path must not be read, kept or erased through a bad name.
  write_file(home() / "connectors" / "invalid.token", "bystander");
  // The names break different rules: empty, too long, leading dot, double dot, upper case and
  // underscore; the last one also holds a slash. Each operation has to check the name itself,
  // because the path made from a bad name points at the bystander.
  for (const std::string& name : {std::string(), k81, std::string(".x"), std::string("a..b"), std::string("Key"),
                                  std::string("a_b"), std::string("../escape")}) {
    EXPECT_EQ(put_error(home(), name, "v"), "that isn't a login name") << name;
    EXPECT_FALSE(vault::get(home(), name)) << name;
    EXPECT_FALSE(vault::has(home(), name)) << name;
    vault::remove(home(), name);
  }
  EXPECT_EQ(listing(home() / "connectors"), std::set<std::string>{"invalid.token"});
  EXPECT_EQ(read_file(home() / "connectors" / "invalid.token"), "bystander");
  EXPECT_FALSE(fs::exists(root() / "escape.token"));
}

TEST_F(VaultFileStore, PutTrimsWritesPrivateFileAndReadsBack) {
  vault::put(home(), "key.anthropic", Secret("  sk-test-1\n"));
  fs::path f = home() / "connectors" / "key.anthropic.token";
  // The file is read directly to show that the blanks are dropped before writing: "  sk-test-1\n"
  // is on disk as "sk-test-1", not merely trimmed when read back.
  EXPECT_EQ(read_file(f), "sk-test-1");
  EXPECT_EQ(file_mode(f), 0600u);
  EXPECT_EQ(value_of(vault::get(home(), "key.anthropic")), "sk-test-1");
  EXPECT_TRUE(vault::has(home(), "key.anthropic"));

  vault::put(home(), "key.anthropic", Secret("sk-test-2"));
  EXPECT_EQ(value_of(vault::get(home(), "key.anthropic")), "sk-test-2");

  vault::remove(home(), "key.anthropic");
  EXPECT_FALSE(fs::exists(f));
  EXPECT_FALSE(vault::has(home(), "key.anthropic"));
  vault::remove(home(), "key.anthropic");  // removing a missing secret is fine
}

// The value is blank only once trimmed, so the emptiness check has to follow the trimming, and
// both have to come before the old file is replaced.
TEST_F(VaultFileStore, BlankValueIsRefusedAndKeepsTheOldOne) {
  vault::put(home(), "cloud.secret", Secret("s1"));
  EXPECT_EQ(put_error(home(), "cloud.secret", " \n\t\r\n "), "that's empty");
  EXPECT_EQ(value_of(vault::get(home(), "cloud.secret")), "s1");
}

// Content decides whether a secret is there: these files exist, yet has answers false just as get
// returns nothing. None of them raises an error.
TEST_F(VaultFileStore, UnusableFilesReadAsAbsent) {
  const std::vector<std::pair<std::string, std::string>> files = {
      {"blank", " \n "},
      {"not-utf8", "ab\xff\xfe"},
      {"empty", ""},
  };
  for (const auto& [name, bytes] : files) {
    write_file(home() / "connectors" / (name + ".token"), bytes);
    EXPECT_FALSE(vault::get(home(), name)) << name;
    EXPECT_FALSE(vault::has(home(), name)) << name;
  }
  // A folder with a token's name can be found but not read as a file, and it too counts as absent.
  fs::create_directories(home() / "connectors" / "folder.token");
  EXPECT_FALSE(vault::get(home(), "folder"));
  EXPECT_FALSE(vault::get(home(), "missing"));
}

TEST_F(VaultFileStore, PutFailsWithTheFileSystemError) {
  // With a plain file named connectors in the way, neither the folder nor a token inside it can be
  // made, so put has to fail.
  write_file(home() / "connectors", "a file where the folder should be");
  std::string err = put_error(home(), "x", "v");
  EXPECT_NE(err, "<stored>");
  // The first letter is left out so that the system's message matches whether it begins with a
  // capital or not.
  EXPECT_NE(err.find("ot a directory"), std::string::npos) << err;
}

// Under the file store the token files are the secrets' proper place, so migrate moves none and
// returns 0.
TEST_F(VaultFileStore, MigrateTouchesNothing) {
  write_file(home() / "connectors" / "github.token", "tok");
  EXPECT_EQ(vault::migrate(home()), 0u);
  EXPECT_EQ(read_file(home() / "connectors" / "github.token"), "tok");
}

TEST_F(VaultFileStore, StoreChoiceNeedsExactlyFile) {
  FakeKeyring fake;
  platform::ScopedKeyring use(fake);
  // Near misses of the word "file": a capital, a trailing blank, an empty value and no variable at
  // all. They all select the keyring, and the fake catches what put sends there.
  for (std::optional<std::string> setting : {std::optional<std::string>("File"), std::optional<std::string>("file "),
                                             std::optional<std::string>(""), std::optional<std::string>()}) {
    // Lives for one pass of the loop, so the surrounding setting is back in force for the checks
    // that follow it.
    ScopedEnv env("TOLVET_VAULT", setting);
    EXPECT_FALSE(vault::file_store());
    vault::put(home(), "k", Secret("v"));
    EXPECT_EQ(fake.items.size(), 1u);
    fake.items.clear();
  }
  EXPECT_TRUE(vault::file_store());
  // The loop has already used the fake, so the checks below compare with this count and not with
  // zero.
  int before = fake.calls;
  vault::put(home(), "k", Secret("v"));
  EXPECT_TRUE(vault::has(home(), "k"));
  EXPECT_EQ(fake.calls, before);
  EXPECT_TRUE(fs::exists(vault::file(home(), "k")));
}

// The keyring store, run against the in-process fake and against a real Secret Service.
class VaultKeyring : public HomeTest, public ::testing::WithParamInterface<std::string> {
 protected:
  // Without a reachable Secret Service the test is skipped with the reason, not failed. The fake
  // is installed for its own parameter only; otherwise use_fake_ stays empty and calls go to the
  // real keyring.
  void SetUp() override {
    if (GetParam() == "secret-service") {
      std::string why;
      if (!tolvet::testing::SessionKeyring::get(&why)) GTEST_SKIP() << "no Secret Service: " << why;
    } else {
      use_fake_.emplace(fake_);
    }
  }

  FakeKeyring fake_;
  // Optional because the override is needed for one parameter only. It is declared after fake_ and
  // so destroyed first, which means the override never outlives the keyring it refers to.
  std::optional<platform::ScopedKeyring> use_fake_;
  // Unsets the variable for the whole test, which selects the keyring store.
  ScopedEnv keyring_store_{"TOLVET_VAULT", std::nullopt};
};

// One sequence that both keyrings have to pass in the same way. It ends with the item removed, so
// the real service is not left holding it.
TEST_P(VaultKeyring, PutGetHasRemove) {
  EXPECT_FALSE(vault::has(home(), "key.openai"));
  EXPECT_FALSE(vault::get(home(), "key.openai"));
  vault::put(home(), "key.openai", Secret("\t sk-openai \n"));
  EXPECT_TRUE(vault::has(home(), "key.openai"));
  EXPECT_EQ(value_of(vault::get(home(), "key.openai")), "sk-openai");
  vault::put(home(), "key.openai", Secret("sk-openai-2"));
  EXPECT_EQ(value_of(vault::get(home(), "key.openai")), "sk-openai-2");
  EXPECT_EQ(put_error(home(), "key.openai", "  "), "that's empty");
  EXPECT_EQ(value_of(vault::get(home(), "key.openai")), "sk-openai-2");
  EXPECT_EQ(put_error(home(), "Key", "v"), "that isn't a login name");
  vault::remove(home(), "key.openai");
  EXPECT_FALSE(vault::has(home(), "key.openai"));
  EXPECT_FALSE(vault::get(home(), "key.openai"));
  vault::remove(home(), "key.openai");
  EXPECT_FALSE(fs::exists(home() / "connectors"));  // the keyring store writes no files
}

// Both homes use one keyring, so only the home's tag in the account keeps two secrets named
// backup.key apart.
TEST_P(VaultKeyring, HomesKeepSeparateSecrets) {
  fs::path other = root() / "other-home";
  // The home has to exist before the link to it is made, so that the link can be followed to a
  // real folder.
  fs::create_directories(home());
  fs::create_directories(other);
  EXPECT_NE(vault::home_tag(home()), vault::home_tag(other));
  vault::put(home(), "backup.key", Secret("one"));
  vault::put(other, "backup.key", Secret("two"));
  EXPECT_EQ(value_of(vault::get(home(), "backup.key")), "one");
  EXPECT_EQ(value_of(vault::get(other, "backup.key")), "two");
  // A link to the home names the same home.
  fs::create_directory_symlink(home(), root() / "link");
  EXPECT_EQ(value_of(vault::get(root() / "link", "backup.key")), "one");
  // Removing from one home has to leave the secret of the same name in the other.
  vault::remove(other, "backup.key");
  EXPECT_EQ(value_of(vault::get(home(), "backup.key")), "one");
}

// A put into the keyring also clears the token file of the same name; otherwise the old secret
// would stay readable on disk.
TEST_P(VaultKeyring, PutErasesALeftoverTokenFile) {
  fs::path f = vault::file(home(), "github");
  write_file(f, "old-token");
  vault::put(home(), "github", Secret("new-token"));
  EXPECT_FALSE(fs::exists(f));
  EXPECT_EQ(value_of(vault::get(home(), "github")), "new-token");
}

TEST_P(VaultKeyring, MigrateMovesTokenFiles) {
  fs::path dir = home() / "connectors";
  write_file(dir / "github.token", "  ghp-token\n");
  write_file(dir / "blank.token", " \n");
  write_file(dir / "Upper.token", "kept");
  write_file(dir / "google-client.json", "{}");
  write_file(dir / "not-utf8.token", "\xff\xfe");
  // The number counts files dealt with, not secrets stored. github.token is moved and blank.token
  // merely erased, which makes 2, though only github reaches the keyring. The file with an invalid
  // name, the one that is not a token and the one that is not UTF-8 stay.
  EXPECT_EQ(vault::migrate(home()), 2u);
  EXPECT_EQ(listing(dir), (std::set<std::string>{"Upper.token", "google-client.json", "not-utf8.token"}));
  EXPECT_EQ(value_of(vault::get(home(), "github")), "ghp-token");
  EXPECT_FALSE(vault::has(home(), "blank"));
  EXPECT_EQ(read_file(dir / "Upper.token"), "kept");
  // What is left cannot be moved, so a repeated run does nothing, and a home that does not exist
  // counts as having no files.
  EXPECT_EQ(vault::migrate(home()), 0u);
  EXPECT_EQ(vault::migrate(root() / "no-such-home"), 0u);
}

// GoogleTest allows no hyphen in a test name, so "secret-service" needs a spelling of its own.
INSTANTIATE_TEST_SUITE_P(Stores, VaultKeyring, ::testing::Values("fake", "secret-service"),
                         [](const auto& info) { return info.param == "fake" ? "Fake" : "SecretService"; });

// Keyring store with the fake always in place. It accepts stores until a test sets refuse_status,
// so a test can first store a secret and then have its replacement refused.
class VaultRefusingKeyring : public HomeTest {
 protected:
  FakeKeyring fake_;
  // Has to follow fake_: members are built in order and destroyed in reverse, so the keyring is
  // there for as long as it is installed.
  platform::ScopedKeyring use_{fake_};
  ScopedEnv keyring_store_{"TOLVET_VAULT", std::nullopt};
};

TEST_F(VaultRefusingKeyring, RefusalKeepsTheOldSecretAndNamesTheStatus) {
  vault::put(home(), "key.anthropic", Secret("old"));
  fake_.refuse_status = -25299;
  try {
    vault::put(home(), "key.anthropic", Secret("new"));
    // FAIL returns from the test instead of throwing, so the handler below does not see it.
    FAIL() << "put succeeded";
  } catch (const Error& e) {
    // The keyring's status travels into both the message and the error code. The fake's own text,
    // "the keyring is locked", does not appear in the message.
    EXPECT_EQ(e.message(), "the Keychain wouldn't keep it (status -25299)");
    EXPECT_EQ(e.code(), -25299);
  }
  EXPECT_EQ(value_of(vault::get(home(), "key.anthropic")), "old");
}

// Until the keyring has accepted the token the file is its only copy, so it may be erased only
// after a successful store. The refused run counts 0, and the next run, with the refusal lifted,
// moves the same file and counts 1.
TEST_F(VaultRefusingKeyring, RefusedMigrationLeavesTheFile) {
  write_file(home() / "connectors" / "github.token", "tok");
  fake_.refuse_status = 5;
  EXPECT_EQ(vault::migrate(home()), 0u);
  EXPECT_EQ(read_file(home() / "connectors" / "github.token"), "tok");
  fake_.refuse_status.reset();
  EXPECT_EQ(vault::migrate(home()), 1u);
  EXPECT_FALSE(fs::exists(home() / "connectors" / "github.token"));
}

TEST_F(VaultRefusingKeyring, InvalidNamesNeverReachTheKeyring) {
  for (const std::string& name : {std::string(), k81, std::string(".x"), std::string("a..b"), std::string("Key"),
                                  std::string("a_b")}) {
    EXPECT_EQ(put_error(home(), name, "v"), "that isn't a login name");
    EXPECT_FALSE(vault::get(home(), name));
    EXPECT_FALSE(vault::has(home(), name));
    vault::remove(home(), name);
  }
  // Even lookups and removals would have raised the count, so all four operations turn a bad name
  // away before asking the keyring.
  EXPECT_EQ(fake_.calls, 0);
}

TEST_F(VaultRefusingKeyring, ItemsCarryServiceAccountAndLabel) {
  vault::put(home(), "signin.google.write", Secret("{\"t\":1}"));
  ASSERT_EQ(fake_.items.size(), 1u);
  const auto& [key, item] = *fake_.items.begin();
  // Service and account together are the key an item is found by. Changing either form would leave
  // secrets stored earlier out of reach.
  EXPECT_EQ(key.first, "Wendle connector login");
  EXPECT_EQ(key.second, vault::home_tag(home()) + "/signin.google.write");
  EXPECT_EQ(item.label, "Wendle: signin.google.write");
  EXPECT_EQ(item.data, "{\"t\":1}");
}

// These tests work on bare paths in a temporary folder, with no data home and no choice of store.
class VaultFiles : public ::testing::Test {
 protected:
  tolvet::testing::TempDir dir_;
};

TEST_F(VaultFiles, WritePrivateIsOwnerOnlyFromTheStart) {
  // With no mask the process takes no permission bits away, so 0600 can come only from
  // write_private itself. The mask belongs to the whole process and is put back at once.
  mode_t old_mask = ::umask(0);
  fs::path fresh = dir_.path() / "fresh";
  vault::write_private(fresh, "abc");
  ::umask(old_mask);
  EXPECT_EQ(read_file(fresh), "abc");
  EXPECT_EQ(file_mode(fresh), 0600u);

  fs::path wide = dir_.path() / "wide";
  write_file(wide, "old old old");
  ::chmod(wide.c_str(), 0644);
  // Writing into the existing file would keep its mode 0644, so replacing a secret also has to
  // narrow the permissions.
  vault::write_private(wide, "new");
  EXPECT_EQ(read_file(wide), "new");
  EXPECT_EQ(file_mode(wide), 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(listing(dir_.path()), (std::set<std::string>{"fresh", "wide"}));
}

// A missing parent folder is not created. The system's error number comes through as the code, and
// no partial file is left.
TEST_F(VaultFiles, WritePrivateFailureLeavesNothing) {
  try {
    vault::write_private(dir_.path() / "missing" / "f", "x");
    FAIL() << "wrote into a missing folder";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ENOENT);
  }
  EXPECT_TRUE(listing(dir_.path()).empty());
}

TEST_F(VaultFiles, EraseOverwritesInPlaceThenUnlinks) {
  fs::path f = dir_.path() / "secret.token";
  fs::path witness = dir_.path() / "witness";
  write_file(f, "hunter2-secret");
  // A second link to the same file shows what became of its bytes.
  fs::create_hard_link(f, witness);
  vault::erase_file(f);
  EXPECT_FALSE(fs::exists(f));
  // "hunter2-secret" has 14 bytes, and the second link shows 14 zeros: the same file was
  // overwritten at its full length. Writing the zeros to a new file would have left the secret
  // readable here.
  EXPECT_EQ(read_file(witness), std::string(14, '\0'));
}

// The overwriting must not follow a symbolic link, or a file elsewhere would be filled with zeros.
// Only the link itself goes.
TEST_F(VaultFiles, EraseLeavesALinkTargetAlone) {
  fs::path target = dir_.path() / "target";
  fs::path link = dir_.path() / "link.token";
  write_file(target, "not ours");
  fs::create_symlink(target, link);
  vault::erase_file(link);
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(read_file(target), "not ours");
  vault::erase_file(dir_.path() / "missing");  // silent
}

// The single entry is the running program with links resolved. It is looked up through /proc, so
// the test needs a system that has it.
TEST(VaultTrusted, ExecutableAloneWithoutSiblings) {
  auto list = vault::mac::trusted();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], fs::canonical("/proc/self/exe"));
}

TEST_F(VaultFileStore, RemovingOverwritesTheFilesOwnBlocksFirst) {
  // A hard link to the secret's file sees what happened to its blocks: zeros, not the secret.
  vault::put(home(), "key.openai", Secret("sk-openai-secret-value"));
  const fs::path f = home() / "connectors" / "key.openai.token";
  const fs::path other = root() / "other-name";
  // The link has to be made between put and remove, so that it names the very file that remove
  // will erase.
  fs::create_hard_link(f, other);
  vault::remove(home(), "key.openai");
  EXPECT_FALSE(fs::exists(f));
  const std::string left = read_file(other);
  EXPECT_EQ(left.find("sk-openai"), std::string::npos);
  EXPECT_EQ(left, std::string(left.size(), '\0'));
}

// Runs `change` in a child process, as another program on the same data home would.
void in_another_process(const std::function<void()>& change) {
  // The child works on a copy of this process's memory. Counters and the fake keyring's items
  // changed there do not come back; only changes to the file system do.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // An exception leaving this block would carry the child on into the rest of the test. Leaving
    // through _exit also skips destructors, so the child does not delete the temporary home its
    // parent still uses.
    try {
      change();
    } catch (...) {
    }
    ::_exit(0);
  }
  int status = 0;
  // Waiting until the child has ended guarantees that its change is complete before the caller
  // reads the mark again.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Every store and removal renews the data home's shared mark, in this process or another, stored
// or refused; a reader comparing marks so sees the changes of other programs, which its own count
// never does. Reads change nothing, and another data home has its own mark.
TEST_F(VaultFileStore, EveryChangeByAnyProcessRenewsTheMark) {
  fs::create_directories(home());
  const fs::path other = root() / "other-home";
  fs::create_directories(other);
  // A home in which nothing has been changed yet reads 0, which is why a renewed mark must not be
  // 0.
  EXPECT_EQ(vault::mark(home()).shared, 0u);
  // Each change runs twice, once in a child and once here, so it must work when repeated.
  struct Case {
    const char* why;
    std::function<void()> change;
  };
  // The order matters, since each case starts from what the one before left: the refusal meets a
  // stored secret, and the last removal finds nothing.
  const std::vector<Case> cases = {
      {"a new secret", [&] { vault::put(home(), "agent.1.anthropic", Secret("sk-1")); }},
      {"the same secret again", [&] { vault::put(home(), "agent.1.anthropic", Secret("sk-1")); }},
      {"a refused store", [&] { put_error(home(), "agent.1.anthropic", "  "); }},
      {"a removal", [&] { vault::remove(home(), "agent.1.anthropic"); }},
      {"removing a missing secret", [&] { vault::remove(home(), "agent.1.anthropic"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const vault::Mark before = vault::mark(home());
    const vault::Mark other_before = vault::mark(other);
    in_another_process(c.change);
    const vault::Mark after = vault::mark(home());
    EXPECT_EQ(after.here, before.here);  // this process's count knows nothing of it
    EXPECT_NE(after.shared, before.shared);
    EXPECT_NE(after.shared, 0u);
    EXPECT_EQ(vault::mark(other), other_before);
    // The results are ignored; the calls are made only to show that reading leaves the mark as it
    // was.
    vault::get(home(), "agent.1.anthropic");
    vault::has(home(), "agent.1.anthropic");
    EXPECT_EQ(vault::mark(home()), after);
    // The same change made here moves both.
    c.change();
    const vault::Mark here = vault::mark(home());
    // The local count has to grow, while the shared value only has to differ from the one before.
    EXPECT_GT(here.here, after.here);
    EXPECT_NE(here.shared, after.shared);
  }
  // The mark is a file in the home itself, and renewing it this often leaves no temporary file
  // behind.
  EXPECT_EQ(listing(home()), (std::set<std::string>{"connectors", std::string(vault::kMarkFile)}));
}

// The keyring store renews the same mark, though it writes no file of the secret.
TEST_F(VaultRefusingKeyring, AKeyringChangeByAnotherProcessRenewsTheMark) {
  fs::create_directories(home());
  const vault::Mark before = vault::mark(home());
  // The secret lands in the child's copy of the fake, so the mark on disk is all that this process
  // can notice.
  in_another_process([&] { vault::put(home(), "key.openai", Secret("sk-oa")); });
  const vault::Mark stored = vault::mark(home());
  EXPECT_NE(stored.shared, before.shared);
  // Set before the fork so that the child inherits it. put_error catches the refusal inside the
  // child, and the attempt still has to renew the mark.
  fake_.refuse_status = -25299;
  in_another_process([&] { put_error(home(), "key.openai", "sk-new"); });
  EXPECT_NE(vault::mark(home()).shared, stored.shared);
  EXPECT_FALSE(fs::exists(home() / "connectors"));
}
