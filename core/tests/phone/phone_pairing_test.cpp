/*
 * Exercises the path from a freshly drawn pairing code to a redeemed device and its token, against
 * the fixture's database. A test starts a pairing, types the code back in some form, then looks at
 * the device, the stored rows or the refusal text. Time comes from a variable held in the fixture,
 * so expiry is reached by moving that variable, not by waiting. Redeeming uses a shown code up, so
 * the loops start a new pairing in each round.
 */
#include "phone/pairing.hpp"

#include "crypto/crypto.hpp"
#include "store_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

namespace tolvet {
namespace {

using namespace std::chrono_literals;

class Pairing : public testing::StoreTest {
 protected:
  // The lambda reads now_ afresh at each call, so a test that changes now_ moves the time for the
  // code under test too.
  Pairing() : clock_([this] { return now_; }) {}
  // Turns the outcome into text so that tests can compare it in one line. A "(paired)" result has
  // side effects: a device named "p" now exists and a shown code is spent.
  std::string refusal(std::string_view code, const std::optional<Secret>& review = std::nullopt) {
    try {
      phone::redeem_with(db, code, "p", review);
    } catch (const Error& e) {
      return e.message();
    }
    return "(paired)";
  }
  // Must stay declared before clock_: members are built in this order and destroyed in reverse, so
  // the override never outlives the value it reads.
  clock::Time now_ = testing::at_time("2026-03-01T12:00:00Z");
  clock::Override clock_;
};

TEST_F(Pairing, CodesUseTheAlphabetInTwoGroupsAndAreStoredOnlyAsHashes) {
  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    auto p = phone::start_pairing(db, true);
    ASSERT_EQ(p.code.size(), 9u);
    EXPECT_EQ(p.code[4], '-');
    for (std::size_t k = 0; k < p.code.size(); ++k) {
      if (k == 4) continue;
      ASSERT_NE(phone::kCodeAlphabet.find(p.code[k]), std::string_view::npos) << p.code;
      seen.insert(p.code[k]);
    }
    EXPECT_EQ(p.expires_at, std::chrono::duration_cast<std::chrono::seconds>(now_.time_since_epoch()).count() + 600);
    // The row holds the hash of the eight symbols without the dash. phone::hash keeps a dash, so
    // it has to be cut out here or the lookup would find nothing.
    const std::string bare = p.code.substr(0, 4) + p.code.substr(5);
    EXPECT_EQ(*db.one<std::int64_t>("SELECT count(*) FROM pair_codes WHERE code_hash=?", phone::hash(bare)), 1);
    EXPECT_EQ(*db.one<std::int64_t>("SELECT count(*) FROM pair_codes WHERE code_hash=?", p.code), 0);
  }
  // 1600 symbols drawn evenly from 31 show every symbol.
  EXPECT_EQ(seen.size(), 31u);
}

TEST_F(Pairing, BytesFrom248UpAreDrawnAgainSoNoSymbolIsFavoured) {
  // 248 is the largest multiple of 31 up to 256: a byte at or above it would favour the first
  // eight symbols, so it is skipped and its place filled from the next draw.
  std::vector<std::string> draws = {
      std::string{'\xf8', '\xff', '\x00', '\x1e', '\x1f', '\xfa', '\x3d', '\xf7'},
      std::string{'\xfc', '\x01', '\x02', '\x3e', '\xf9', '\xf8', '\x20', '\x21'},
  };
  std::vector<std::size_t> asked;
  // Serves the scripted draws in order and records the size asked for. Only two are queued, and a
  // third call would take front() of an empty vector, so the bytes must yield eight symbols within
  // two draws.
  auto scripted = [&](std::size_t n) {
    asked.push_back(n);
    std::string bytes = draws.front();
    draws.erase(draws.begin());
    return bytes;
  };
  auto p = phone::start_pairing(db, false, scripted);
  // 0, 30, 31, 61, 247 from the first draw (A 9 A 9 9), then 1, 2, 62 from the second (B C A).
  EXPECT_EQ(p.code, "A9A9-9BCA");
  // The second draw asks for eight bytes again although only three symbols are missing; what is
  // left after the third usable byte is dropped.
  EXPECT_EQ(asked, (std::vector<std::size_t>{8, 8}));
  EXPECT_EQ(refusal("A9A9-9BCA"), "(paired)");
}

TEST_F(Pairing, HashesAreSha256InBase64url) {
  EXPECT_EQ(phone::hash("abcd2345"), crypto::base64url_encode(crypto::sha256("ABCD2345")));
  EXPECT_EQ(phone::hash("  abcd2345\n"), phone::hash("ABCD2345"));
  EXPECT_NE(phone::hash("ABCD-2345"), phone::hash("ABCD2345"));  // the dash is kept
  // 32 hash bytes are 256 bits, which take 43 base64url characters of six bits when no padding is
  // added.
  EXPECT_EQ(phone::hash("x").size(), 43u);
  EXPECT_EQ(phone::hash_token("Tok\n"), phone::hash_token("Tok"));
  EXPECT_NE(phone::hash_token("tok"), phone::hash_token("Tok"));  // case kept
}

TEST_F(Pairing, TypedFormsOfAShownCodeRedeemIt) {
  // These strings are labels that pick a branch below and name a failing case; nothing formats
  // with them.
  const char* forms[] = {"%s", "%l", "%l with a space", "%s without dash", "  %s  "};
  for (const char* form : forms) {
    auto p = phone::start_pairing(db, true);
    std::string typed;
    const std::string f = form;
    if (f == "%s") typed = p.code;
    else if (f == "%l") for (char c : p.code) typed += static_cast<char>(std::tolower(c));
    else if (f == "%l with a space") typed = p.code.substr(0, 4) + " " + p.code.substr(5);
    else if (f == "%s without dash") typed = p.code.substr(0, 4) + p.code.substr(5);
    else typed = "  " + p.code + "  ";
    auto r = phone::redeem_with(db, typed, "Ada's phone", std::nullopt);
    EXPECT_EQ(r.device.name, "Ada's phone") << form;
    EXPECT_TRUE(r.device.passkey_setup) << form;
    EXPECT_EQ(r.token.size(), 43u);
    EXPECT_EQ(phone::check(db, r.token.expose())->id, r.device.id);
    // Looking up the raw token in the hash column finds nothing, so the token itself is not what
    // that column holds.
    EXPECT_FALSE(db.one<std::int64_t>("SELECT count(*) FROM devices WHERE token_hash=?", r.token.expose()).value_or(0));
    // Used up.
    EXPECT_EQ(refusal(typed), "that pairing code is unknown, used or expired") << form;
  }
}

TEST_F(Pairing, WrongOrExpiredCodesFail) {
  auto p = phone::start_pairing(db, false);
  std::string wrong = p.code;
  // Swaps the first symbol for another one of the alphabet, so the code stays well formed and is
  // refused only because no row matches.
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  EXPECT_EQ(refusal(wrong), "that pairing code is unknown, used or expired");
  EXPECT_EQ(refusal("IIII-0000"), "that pairing code is unknown, used or expired");
  EXPECT_EQ(refusal(""), "that pairing code is unknown, used or expired");
  // One second past the 600 second lifetime.
  now_ += 601s;
  EXPECT_EQ(refusal(p.code), "that pairing code is unknown, used or expired");
  // None of the refused attempts may leave a device behind.
  EXPECT_TRUE(db.devices().empty());
}

TEST_F(Pairing, NamesAreTrimmedDefaultedAndCutToSixtyCharacters) {
  struct Case {
    std::string given, stored;
  } cases[] = {
      {"   ", "A phone"},
      {"", "A phone"},
      {"  Ada  ", "Ada"},
      {std::string(80, 'x'), std::string(60, 'x')},
      // Sixty characters, not bytes: each "é" is two bytes.
      {[] { std::string s; for (int i = 0; i < 70; ++i) s += "\xC3\xA9"; return s; }(),
       [] { std::string s; for (int i = 0; i < 60; ++i) s += "\xC3\xA9"; return s; }()},
  };
  for (const auto& c : cases) {
    auto p = phone::start_pairing(db, false);
    EXPECT_EQ(phone::redeem_with(db, p.code, c.given, std::nullopt).device.name, c.stored);
  }
}

TEST_F(Pairing, ReviewCodeCountsOnlyWhenLongAndIsNeverUsedUp) {
  const Secret review("REVIEW-2026-APPLE-KEY");  // 18 letters and digits
  for (int i = 0; i < 3; ++i) {
    auto r = phone::redeem_with(db, "review2026appleKEY", "reviewer", review);
    EXPECT_FALSE(r.device.passkey_setup);  // no Face ID window
  }
  EXPECT_EQ(db.devices().size(), 3u);
  // Must come before the start_pairing below: it shows that redeeming by review code neither needs
  // nor writes a code row.
  EXPECT_EQ(*db.one<std::int64_t>("SELECT count(*) FROM pair_codes"), 0);
  // One symbol off, or a prefix, is a miss.
  EXPECT_EQ(refusal("review2026appleKEX", review), "that pairing code is unknown, used or expired");
  EXPECT_EQ(refusal("review2026apple", review), "that pairing code is unknown, used or expired");
  // A short review code never matches, even exactly.
  EXPECT_EQ(refusal("SHORT123", Secret("SHORT-123")), "that pairing code is unknown, used or expired");
  // Fifteen letters and digits are still too few. The next test pairs with sixteen, so the two
  // together pin the minimum at 16.
  EXPECT_EQ(refusal("ABCDEFGH2345678", Secret("ABCDEFGH2345678")), "that pairing code is unknown, used or expired");
  // Shown codes still work beside it.
  auto p = phone::start_pairing(db, true);
  EXPECT_EQ(phone::redeem_with(db, p.code, "x", review).device.passkey_setup, true);
}

TEST_F(Pairing, ReviewCodeIsReadFromTheEnvironment) {
  testing::ScopedEnv env("TOLVET_REVIEW_CODE", "abcdefgh-23456789");
  EXPECT_EQ(phone::redeem(db, "ABCDEFGH23456789", "r").device.name, "r");
  testing::ScopedEnv unset("TOLVET_REVIEW_CODE", std::nullopt);
  // The same call worked two lines up, so the variable is read at each redemption and not
  // remembered from the first.
  EXPECT_THROW(phone::redeem(db, "ABCDEFGH23456789", "r"), Error);
}

TEST_F(Pairing, TokensCheckOnlyForLivingDevices) {
  auto p = phone::start_pairing(db, true);
  auto r = phone::redeem_with(db, p.code, "x", std::nullopt);
  // A token pasted with a line end still checks, because white space is trimmed before hashing.
  EXPECT_EQ(phone::check(db, r.token.expose() + "\n")->id, r.device.id);
  EXPECT_FALSE(phone::check(db, "not-a-token"));
  db.device_revoke(r.device.id);
  EXPECT_FALSE(phone::check(db, r.token.expose()));
}

TEST(PairUrl, LinksThePairingPageWithTheAddressAndTheBareCode) {
  // Outer spaces and trailing slashes go, while the slashes after "https:" stay. An address with
  // nothing left after that trimming, such as "///", gives no link at all.
  EXPECT_EQ(phone::pair_url(" https://mac.example.net// ", "ABCD-2345"),
            "https://wendle.app/p#u=https://mac.example.net&pair=ABCD2345");
  EXPECT_EQ(phone::pair_url("", "ABCD-2345"), std::nullopt);
  EXPECT_EQ(phone::pair_url("  ", "ABCD-2345"), std::nullopt);
  EXPECT_EQ(phone::pair_url("///", "ABCD-2345"), std::nullopt);
}

}  // namespace
}  // namespace tolvet
