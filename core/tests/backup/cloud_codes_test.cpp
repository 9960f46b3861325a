#include "backup/cloud.hpp"

#include "base/error.hpp"
#include "crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace tolvet::cloud_backup {
namespace {

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.text();
  }
  return {};
}

Secret key_from(unsigned char first, unsigned char step) {
  std::string bytes(32, '\0');
  for (int i = 0; i < 32; ++i) bytes[i] = static_cast<char>(first + step * i);
  return Secret(bytes);
}

TEST(CloudBackupCodes, EveryCodeHasThirteenGroupsOfFourAndEndsInAOrS) {
  for (int round = 0; round < 200; ++round) {
    Secret key = round < 2 ? Secret(std::string(32, round == 0 ? '\0' : '\xff')) : new_key();
    std::string code = code_of(key);
    ASSERT_EQ(code.size(), 64u) << code;
    for (std::size_t i = 0; i < code.size(); ++i) {
      if (i % 5 == 4)
        EXPECT_EQ(code[i], '-') << code;
      else
        EXPECT_NE(kAlphabet.find(code[i]), std::string_view::npos) << code;
    }
    EXPECT_TRUE(code.back() == 'A' || code.back() == 'S') << code;
    EXPECT_EQ(key_of(code), key) << code;
  }
  // The last key bit alone decides between A and S.
  EXPECT_EQ(code_of(Secret(std::string(32, '\0'))).back(), 'A');
  EXPECT_EQ(code_of(Secret(std::string(31, '\0') + '\x01')).back(), 'S');
  EXPECT_EQ(code_of(Secret(std::string(32, '\0'))), "AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA");
  EXPECT_EQ(code_of(Secret(std::string(32, '\xff'))), "9999-9999-9999-9999-9999-9999-9999-9999-9999-9999-9999-9999-999S");
}

TEST(CloudBackupCodes, DecodingIgnoresCaseDashesAndSpaces) {
  Secret key = key_from(7, 13);
  std::string code = code_of(key);
  std::string lower = code;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::string bare = code;
  bare.erase(std::remove(bare.begin(), bare.end(), '-'), bare.end());
  std::string spaced = code;
  std::replace(spaced.begin(), spaced.end(), '-', ' ');
  for (const std::string& typed : {code, lower, bare, spaced, "  " + bare + "\n", bare + "ABCD9"})
    EXPECT_EQ(key_of(typed), key) << typed;
}

TEST(CloudBackupCodes, BadCodesAreRefusedWithTheirSentences) {
  std::string code = code_of(key_from(1, 3));
  std::string bare = code;
  bare.erase(std::remove(bare.begin(), bare.end(), '-'), bare.end());
  for (char bad : {'0', '1', 'I', 'O', 'i', 'o'}) {
    std::string typed = bare;
    typed[10] = bad;
    EXPECT_EQ(error_of([&] { key_of(typed); }), "that recovery code has a letter it can't have") << typed;
  }
  EXPECT_EQ(error_of([&] { key_of(bare.substr(0, 51)); }), "that recovery code is too short");
  EXPECT_EQ(error_of([&] { key_of(""); }), "that recovery code is too short");
  EXPECT_EQ(error_of([&] { key_of(bare.substr(0, 52)); }), "");
}

TEST(CloudBackupCodes, TheLookupIdIsTheDigestOfTheTaggedKey) {
  Secret key = key_from(0, 1);
  const std::string id = lookup_of(key);
  ASSERT_EQ(id.size(), 64u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string digest = crypto::sha256("wendle-cloud-backup-id" + key.expose());
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(digest[0]));
  EXPECT_EQ(id.substr(0, 2), hex);
  EXPECT_NE(lookup_of(key_from(1, 1)), id);
}

TEST(CloudBackupSeal, SealingTwiceGivesTwoBlobsThatBothOpen) {
  Secret key = new_key();
  const std::string archive = "PK\x03\x04 the whole village";
  std::string a = seal(key, archive), b = seal(key, archive);
  EXPECT_EQ(a.size(), archive.size() + kBlobOverhead);
  EXPECT_EQ(a.substr(0, 5), "WNDB1");
  EXPECT_NE(a.substr(5, 12), b.substr(5, 12)) << "a new nonce every time";
  EXPECT_NE(a, b);
  EXPECT_EQ(open(key, a), archive);
  EXPECT_EQ(open(key, b), archive);
  EXPECT_EQ(open(key, seal(key, "")), "");
}

TEST(CloudBackupSeal, OpeningRefusesForeignKeysAndDamagedBlobs) {
  Secret key = new_key();
  std::string blob = seal(key, "archive bytes");
  EXPECT_EQ(error_of([&] { open(new_key(), blob); }), "that recovery code doesn't unlock this backup");
  std::string flipped = blob;
  flipped.back() ^= 1;
  EXPECT_EQ(error_of([&] { open(key, flipped); }), "that recovery code doesn't unlock this backup");
  EXPECT_EQ(error_of([&] { open(key, blob.substr(0, 16)); }), "that isn't a Wendle cloud backup");
  EXPECT_EQ(error_of([&] { open(key, ""); }), "that isn't a Wendle cloud backup");
  for (std::size_t i = 0; i < 5; ++i) {
    std::string other = blob;
    other[i] ^= 0x20;
    EXPECT_EQ(error_of([&] { open(key, other); }), "that isn't a Wendle cloud backup") << i;
  }
}

TEST(CloudBackupSeal, TheSizeLimitIsOnTheBlob) {
  EXPECT_EQ(error_of([] { check_size(20971520); }), "");
  EXPECT_EQ(error_of([] { check_size(20971521); }),
            "this village is 20 MB without work folders, over the 20 MB a cloud backup can hold; export it to a "
            "file instead");
  EXPECT_EQ(error_of([] { check_size(50u << 20); }).substr(0, 19), "this village is 50 ");
}

}  // namespace
}  // namespace tolvet::cloud_backup
