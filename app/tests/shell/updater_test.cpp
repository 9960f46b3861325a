/*
 * Checks the updater from the signature up: parsing minisign keys and signatures, reading the
 * signed version, comparing versions, and then checking for and installing an update from a
 * loopback feed. Releases are signed with a fresh key pair, so real signatures can be made,
 * altered or made by the wrong key. A check reads the feed and the signed comment without fetching
 * the program; an install downloads it, verifies it and replaces the file. The tests hold both
 * steps to refusing a bad offer by themselves, since an install can be handed an offer that no
 * check produced.
 */
#include "updater.hpp"

#include "base/error.hpp"
#include "crypto/crypto.hpp"
#include "made_mode.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace tolvet::app {
namespace {

// A release key as minisign makes one, and signatures in both of minisign's forms.
struct ReleaseKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  // The same for each ReleaseKey, so two keys differ only in their key bytes. A test with a second
  // key thus proves that a matching id isn't enough.
  std::string id = std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);

  ReleaseKey() {
    // libsodium must be initialised before keys are made. It answers 1 when that was done earlier,
    // so only a negative result is a failure.
    EXPECT_GE(sodium_init(), 0);
    crypto_sign_keypair(pk, sk);
  }
  // The raw key is 42 bytes: the two letters "Ed", the 8-byte id and the 32-byte public key. It is
  // base64-encoded as the file's second line, and then the file as a whole is encoded again, which
  // is the form the updater's configuration takes. The comment prints the id as a little-endian
  // number, so bytes 01 to 08 read 0807060504030201.
  std::string pubkey_file() const {
    std::string raw = "Ed" + id + std::string(reinterpret_cast<const char*>(pk), sizeof pk);
    return crypto::base64_encode("untrusted comment: minisign public key 0807060504030201\n" + crypto::base64_encode(raw) + "\n");
  }
  // Makes the four lines of a signature file. The prehashed form, marked "ED", signs the 64-byte
  // BLAKE2b hash of the data; the older form, marked "Ed", signs the data itself. The mark has to
  // agree with what was signed, or the verifier checks the wrong message.
  std::string sign(const std::string& data, bool prehashed, const std::string& comment = "timestamp:1 file:tolvet-app") const {
    std::string message = data;
    if (prehashed) {
      unsigned char h[crypto_generichash_BYTES_MAX];
      crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
      message.assign(reinterpret_cast<const char*>(h), sizeof h);
    }
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
    std::string sigs(reinterpret_cast<const char*>(sig), sizeof sig);
    // The second signature covers the first one together with the trusted comment, so a comment
    // can neither be edited nor moved to another release's signature.
    std::string global_msg = sigs + comment;
    unsigned char global[crypto_sign_BYTES];
    crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(global_msg.data()), global_msg.size(), sk);
    return "untrusted comment: signature from minisign secret key\n" +
           crypto::base64_encode(std::string(prehashed ? "ED" : "Ed") + id + sigs) + "\ntrusted comment: " + comment +
           "\n" + crypto::base64_encode(std::string(reinterpret_cast<const char*>(global), sizeof global)) + "\n";
  }
};

// The trusted comment of a release: minisign's own fields, then the version.
std::string release(const std::string& version) { return "timestamp:1\tfile:tolvet-app\tversion:" + version; }

// Each refusal changes one thing against a signature that holds: the data, the comment, the key or
// the format.
TEST(Minisign, AcceptsBothFormsAndRefusesAnythingChanged) {
  ReleaseKey k;
  MinisignKey key = parse_minisign_key(k.pubkey_file());
  const std::string data = "the new program\n";
  EXPECT_NO_THROW(verify_minisign(key, data, k.sign(data, true)));
  EXPECT_NO_THROW(verify_minisign(key, data, k.sign(data, false)));

  EXPECT_THROW(verify_minisign(key, "the new program!\n", k.sign(data, true)), Error);
  std::string sig = k.sign(data, true);
  std::string forged_comment = sig;
  // The replacement has the same length, so the layout of the file stays intact and only the
  // comment's own signature can give the change away.
  forged_comment.replace(forged_comment.find("timestamp:1"), 11, "timestamp:2");
  EXPECT_THROW(verify_minisign(key, data, forged_comment), Error);
  ReleaseKey other;
  EXPECT_THROW(verify_minisign(key, data, other.sign(data, true)), Error) << "same id, another key";
  EXPECT_THROW(verify_minisign(key, data, "untrusted comment: x\nnot base64\n"), Error);
  try {
    verify_minisign(key, "x", k.sign(data, true));
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "the update's signature doesn't match");
  }
  EXPECT_THROW(parse_minisign_key("bm90IGEga2V5"), Error);
  EXPECT_THROW(parse_minisign_key(""), Error);
}

// trusted_comment takes no program data: it checks only the signature over the comment. That is
// what lets an update's version be judged before anything is downloaded.
TEST(Minisign, TheTrustedCommentIsAnsweredOnlyWhenItsSignatureHolds) {
  ReleaseKey k;
  MinisignKey key = parse_minisign_key(k.pubkey_file());
  const std::string sig = k.sign("the new program", true, release("0.2.9"));
  EXPECT_EQ(verify_minisign(key, "the new program", sig), release("0.2.9"));
  EXPECT_EQ(trusted_comment(key, sig), release("0.2.9"));

  std::string relabelled = sig;
  relabelled.replace(relabelled.find("version:0.2.9"), 13, "version:9.9.9");
  EXPECT_THROW(trusted_comment(key, relabelled), Error);
  ReleaseKey other;
  EXPECT_THROW(trusted_comment(key, other.sign("the new program", true, release("0.2.9"))), Error);
  EXPECT_THROW(trusted_comment(key, "untrusted comment: x\n"), Error);
}

// Fields are separated by tabs or spaces, and a field counts only if it starts with "version:", so
// "file:version:0.2.9" has none. An empty value gives no version, and neither do two fields, even
// when they agree.
TEST(Minisign, TheVersionIsTheCommentsOneVersionField) {
  struct Case {
    const char* comment;
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"timestamp:1\tfile:tolvet-app\tversion:0.2.9", "0.2.9"},
      {"version:1.0.0-rc.1 timestamp:5", "1.0.0-rc.1"},
      {"timestamp:1\tfile:tolvet-app", std::nullopt},
      {"timestamp:1 version: 0.2.9", std::nullopt},
      {"version:0.2.9 version:0.2.9", std::nullopt},
      {"file:version:0.2.9", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(comment_version(c.comment), c.version) << c.comment;
}

TEST(UpdateEndpoint, OnlyAnHttpsAddressReplacesTheMakersFeed) {
  struct Case {
    const char* given;
    std::string used;
  };
  const Case cases[] = {
      {"https://updates.example.org/{{target}}/{{arch}}/{{current_version}}",
       "https://updates.example.org/{{target}}/{{arch}}/{{current_version}}"},
      {"HTTPS://updates.example.org/u", "HTTPS://updates.example.org/u"},
      {nullptr, kUpdateEndpoint},
      {"", kUpdateEndpoint},
      {"http://127.0.0.1:8080/v1/updates/{{target}}/{{arch}}/{{current_version}}", kUpdateEndpoint},
      {"file:///tmp/feed.json", kUpdateEndpoint},
      {"https://", kUpdateEndpoint},
      {"https:///feed", kUpdateEndpoint},
      {"updates.example.org/https://x", kUpdateEndpoint},
  };
  for (const auto& c : cases) EXPECT_EQ(update_endpoint(c.given), c.used) << (c.given ? c.given : "<unset>");

  testing::ScopedEnv plain("TOLVET_UPDATE_ENDPOINT", "http://127.0.0.1:9/v1/updates/{{target}}");
  EXPECT_EQ(build_config().updater.endpoint, kUpdateEndpoint);
  // Set on top of the value above, this takes its place; the two are undone in reverse order at
  // the end of the test.
  testing::ScopedEnv tls("TOLVET_UPDATE_ENDPOINT", "https://127.0.0.1:9/v1/updates/{{target}}");
  EXPECT_EQ(build_config().updater.endpoint, "https://127.0.0.1:9/v1/updates/{{target}}");
}

// Numbers compare as numbers, so 0.10.0 is above 0.9.9 and rc.10 above rc.9. A pre-release ranks
// below its own release: 0.2.8-beta.1 isn't newer than 0.2.8, while 0.2.9-beta.1 is. Build
// metadata after "+" changes nothing, and a leading "v" is accepted. A candidate that isn't three
// plain numbers, or has a leading zero as in 0.02.9, is never newer.
TEST(Versions, OnlyAStrictlyNewerVersionCounts) {
  struct Case {
    const char* candidate;
    const char* current;
    bool newer;
  };
  const Case cases[] = {
      {"0.2.9", "0.2.8", true},     {"0.3.0", "0.2.8", true},   {"1.0.0", "0.2.8", true},
      {"0.2.8", "0.2.8", false},    {"0.2.7", "0.2.8", false},  {"0.10.0", "0.9.9", true},
      {"0.2.8-beta.1", "0.2.8", false}, {"0.2.9-beta.1", "0.2.8", true}, {"0.2.8", "0.2.8-rc.1", true},
      {"0.2.8-rc.2", "0.2.8-rc.1", true}, {"0.2.8-rc.10", "0.2.8-rc.9", true}, {"0.2.8+build5", "0.2.8", false},
      {"v0.2.9", "0.2.8", true},    {"banana", "0.2.8", false}, {"0.2", "0.2.8", false},
      {"0.02.9", "0.2.8", false},   {"", "0.2.8", false},       {"0.2.9.1", "0.2.8", false},
  };
  for (const auto& c : cases) EXPECT_EQ(newer_version(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
}

// Only a top-level false turns the count off. A string, a key inside another table, a broken file
// or a missing one all leave it on.
TEST(UsageCount, OffOnlyForABooleanFalse) {
  testing::TempDir dir;
  struct Case {
    std::optional<std::string> text;
    bool counted;
  };
  const Case cases[] = {
      {"usage_count = false\n", false},
      {"usage_count = true\n", true},
      {"usage_count = \"no\"\n", true},
      {"daily_budget = 5.0\n", true},
      {"this is [not toml", true},
      {"[phone]\nusage_count = false\n", true},
      {std::nullopt, true},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto p = dir.path() / ("s" + std::to_string(i++) + ".toml");
    // The case without text writes no file, so its path names one that doesn't exist.
    if (c.text) testing::write_file(p, *c.text);
    EXPECT_EQ(usage_counted(p), c.counted) << c.text.value_or("<missing>");
  }
  // s0.toml is the first case's file, the one that says false. Settings already loaded win over
  // it, so the default Settings still count; with none loaded the file decides, and if even its
  // path can't be found the count stays on.
  Settings off;
  off.usage_count = false;
  EXPECT_FALSE(counting_for_update(off, [&] { return dir.path() / "s0.toml"; }));
  EXPECT_TRUE(counting_for_update(Settings{}, [&] { return dir.path() / "s0.toml"; }));
  EXPECT_FALSE(counting_for_update(std::nullopt, [&] { return dir.path() / "s0.toml"; }));
  EXPECT_TRUE(counting_for_update(std::nullopt, []() -> std::filesystem::path { throw Error("no data dir"); }));
}

// A loopback update feed: the feed route and the download, recording the count header of each.
class FakeFeed {
 public:
  FakeFeed() {
    server_.Get(R"(/v1/updates/([^/]+)/([^/]+)/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      feed_path_ = req.path;
      feed_count_ = req.get_header_value("X-Wendle-Count");
      // The status starts as 204, which means no update, and a body goes out only with 200.
      res.status = feed_status_;
      if (feed_status_ == 200) res.set_content(feed_body_, "application/json");
    });
    server_.Get("/download/tolvet-app", [this](const httplib::Request& req, httplib::Response& res) {
      download_count_ = req.get_header_value("X-Wendle-Count");
      ++downloads_;
      res.set_content(program_, "application/octet-stream");
    });
    // Binding is done here and not on the thread, so the port is known before a test builds an
    // address from it.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // stop() has no effect on a server that isn't running yet. A test that ends very quickly would
  // then wait forever in the join, hence the wait for the server to be up.
  ~FakeFeed() {
    while (!server_.is_running()) std::this_thread::yield();
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Takes the signature as minisign writes it and encodes the whole file in base64 again, as the
  // feed carries it. The program and signature needn't match: tests pass a mismatched pair to
  // imitate tampering.
  void offer(const std::string& version, const std::string& program, const std::string& signature) {
    program_ = program;
    feed_status_ = 200;
    feed_body_ = Json{{"version", version}, {"url", base() + "/download/tolvet-app"},
                      {"signature", crypto::base64_encode(signature)}, {"notes", "fixes"}}
                     .dump();
  }

  // Open to the tests, which set the feed's status and body directly for replies that offer()
  // can't make.
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  int feed_status_ = 204;
  std::string feed_body_, program_, feed_path_, feed_count_, download_count_;
  std::atomic<int> downloads_{0};
};

// The installed version is 0.2.8 in all these tests, so an offer must be above that to count. The
// placeholders are left in the endpoint for the updater to fill in.
Updater::Options options_for(const FakeFeed& feed, const ReleaseKey& key, bool counting) {
  Updater::Options o;
  o.config.endpoint = feed.base() + "/v1/updates/{{target}}/{{arch}}/{{current_version}}";
  o.config.pubkey = key.pubkey_file();
  o.current_version = "0.2.8";
  if (!counting) o.headers.push_back({"X-Wendle-Count", "no"});
  return o;
}

// An update feed, the key that signs its releases, and the installed program.
class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() : program(dir.path() / "tolvet-app") { testing::write_file(program, "old program"); }

  ReleaseKey key;
  FakeFeed feed;
  testing::TempDir dir;
  // Declared after dir because its initialiser uses dir's path, and members are initialised in the
  // order of their declaration.
  const std::filesystem::path program;
};

// The feed is at its initial 204 for the first check. The two offers after it are correctly
// signed, so it is their versions alone, equal and then older, that make the answer empty.
TEST_F(UpdaterTest, NoUpdateAndNoNewerVersionAnswerNothing) {
  Updater up(options_for(feed, key, true));
  EXPECT_FALSE(up.check().has_value());
  EXPECT_EQ(feed.feed_path_, "/v1/updates/linux/x86_64/0.2.8");
  feed.offer("0.2.8", "same", key.sign("same", true, release("0.2.8")));
  EXPECT_FALSE(up.check().has_value());
  feed.offer("0.2.7", "older", key.sign("older", true, release("0.2.7")));
  EXPECT_FALSE(up.check().has_value());
}

TEST_F(UpdaterTest, ANewerVersionIsOfferedAndInstalledOverTheProgram) {
  // Counting off sends "X-Wendle-Count: no" with both requests; counting on sends no header.
  struct Case {
    bool counting;
    bool prehashed;
    const char* count_header;
  };
  for (const Case c : {Case{false, true, "no"}, Case{true, false, ""}}) {
    SCOPED_TRACE(c.counting ? "counting" : "not counting");
    testing::write_file(program, "old program");
    feed.offer("0.2.9", "new program", key.sign("new program", c.prehashed, release("0.2.9")));
    // The feed lives through both cases and its counter isn't reset, so each case measures from
    // the number it found.
    const int downloads = feed.downloads_.load();

    Updater up(options_for(feed, key, c.counting));
    auto offer = up.check();
    ASSERT_TRUE(offer.has_value());
    EXPECT_EQ(offer->version, "0.2.9");
    EXPECT_EQ(feed.feed_count_, c.count_header);
    EXPECT_EQ(testing::read_file(program), "old program") << "checking installs nothing";
    EXPECT_EQ(feed.downloads_.load(), downloads);

    up.install(*offer, program);
    EXPECT_EQ(testing::read_file(program), "new program");
    EXPECT_EQ(feed.downloads_.load(), downloads + 1);
    EXPECT_EQ(feed.download_count_, c.count_header);
    EXPECT_EQ(testing::file_mode(program), testing::made_mode(0755));
    // The updater may leave no ".update" file next to the program, neither here nor after a
    // refusal.
    EXPECT_FALSE(std::filesystem::exists(program.string() + ".update"));
  }
}

// Goes through the places where an update can fail: the signed comment, the downloaded bytes, the
// feed's reply and the configuration. The program is read again after the failed installs to show
// that it wasn't touched.
TEST_F(UpdaterTest, ABadSignatureOrFeedLeavesTheProgramAsItWas) {
  ReleaseKey stranger;
  feed.offer("0.2.9", "evil program", stranger.sign("evil program", true, release("0.2.9")));
  Updater up(options_for(feed, key, true));
  EXPECT_THROW(up.check(), Error);
  // Built by hand to skip check(), which has just refused the same offer: install has to verify
  // the signature itself.
  EXPECT_THROW(up.install(UpdateOffer{"0.2.9", feed.base() + "/download/tolvet-app",
                                      crypto::base64_encode(stranger.sign("evil program", true, release("0.2.9")))},
                          program),
               Error);
  EXPECT_EQ(testing::read_file(program), "old program");
  EXPECT_FALSE(std::filesystem::exists(program.string() + ".update"));

  // The signature is genuine but belongs to other bytes. The check passes, as it sees only the
  // signed comment, and the mismatch comes to light once the program has been downloaded.
  feed.offer("0.2.9", "tampered", key.sign("the real one", true, release("0.2.9")));
  EXPECT_THROW(up.install(*up.check(), program), Error);
  EXPECT_EQ(testing::read_file(program), "old program");

  feed.feed_status_ = 500;
  EXPECT_THROW(up.check(), Error);
  feed.feed_status_ = 200;
  // Valid JSON that lacks the address and the signature is an error and not "no update".
  feed.feed_body_ = R"({"version":"0.2.9"})";
  EXPECT_THROW(up.check(), Error);

  // An offer that is not newer is never installed, whatever the feed said.
  EXPECT_THROW(up.install(UpdateOffer{"0.2.8", feed.base() + "/download/tolvet-app", ""}, program), Error);

  // An updater without a public key could verify nothing, so it is refused when constructed.
  Updater::Options none = options_for(feed, key, true);
  none.config.pubkey.clear();
  EXPECT_THROW(Updater{none}, Error);
}

// The feed's version is just a label; the one in the signed comment is what counts. Otherwise an
// old, properly signed build could be passed off as an upgrade.
TEST_F(UpdaterTest, TheSignedVersionDecidesAndALabelThatDisagreesIsRefused) {
  Updater up(options_for(feed, key, true));
  // A correctly signed older build offered under a newer label: refused, never downloaded.
  const std::string older = key.sign("older program", true, release("0.2.7"));
  feed.offer("99.0.0", "older program", older);
  EXPECT_THROW(up.check(), Error);
  const UpdateOffer relabelled{"99.0.0", feed.base() + "/download/tolvet-app", crypto::base64_encode(older)};
  EXPECT_THROW(up.install(relabelled, program), Error);
  EXPECT_EQ(feed.downloads_.load(), 0);
  EXPECT_EQ(testing::read_file(program), "old program");

  // A signature that names no version is refused as well.
  feed.offer("0.2.9", "new program", key.sign("new program", true));
  EXPECT_THROW(up.check(), Error);

  // The same build under its own signed version goes through.
  feed.offer("0.2.7", "older program", older);
  // Label and signature agree now, so there is no error, but 0.2.7 is below the installed 0.2.8
  // and nothing is offered.
  EXPECT_FALSE(up.check().has_value());
  feed.offer("0.3.0", "new program", key.sign("new program", true, release("0.3.0")));
  EXPECT_EQ(up.check()->version, "0.3.0");
  try {
    up.install(relabelled, program);
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "the update's signature doesn't match");
  }
}

}  // namespace
}  // namespace tolvet::app
