/*
 * Turns text into fingerprints that ignore case and spacing, tells messages with content from mere
 * courtesy, and computes past timestamps. Both text tests decode UTF-8 into ICU strings, walk them
 * by code point and lower-case with the root locale, so results do not depend on the language set
 * on the machine.
 */
#include "store/work.hpp"

#include "store/time.hpp"

#include <openssl/sha.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <vector>

namespace tolvet::work {

std::string fingerprint(std::string_view text) {
  icu::UnicodeString in = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString collapsed;
  // White space is only remembered here and written as one space once another character follows.
  // That trims both ends: "  Fix\n the  BUG " becomes "fix the bug".
  bool pending_space = false;
  for (int32_t i = 0; i < in.length();) {
    UChar32 c = in.char32At(i);
    // A code point beyond the 16-bit range takes two units, so a fixed step of one would split it.
    i += U16_LENGTH(c);
    if (u_isUWhiteSpace(c)) {
      pending_space = !collapsed.isEmpty();
      continue;
    }
    if (pending_space) collapsed.append(static_cast<UChar>(' '));
    pending_space = false;
    collapsed.append(c);
  }
  collapsed.toLower(icu::Locale::getRoot());
  std::string utf8;
  collapsed.toUTF8String(utf8);

  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(24);
  for (int i = 0; i < 12; ++i) {
    // The high half of the byte comes first: 0xa7 gives "a7".
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::string note_fingerprint(std::string_view title, std::string_view body) {
  // Hashing the parts separately means that words moved from title to body change the result,
  // which is 49 characters long.
  return fingerprint(title) + ":" + fingerprint(body);
}

namespace {

// The words of thanks and assent that alone make no message worth carrying.
constexpr std::array<std::string_view, 31> kCourtesy = {
    "thanks", "thank", "you", "very", "much", "a", "lot", "so", "ok", "okay", "alright",
    "got", "it", "sounds", "good", "great", "will", "do", "noted", "perfect", "cool", "nice",
    "understood", "all", "no", "problem", "sure", "yes", "yep", "cheers", "appreciated"};

bool is_numeric(UChar32 c) {
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace

bool is_meaningful_message(std::string_view text) {
  icu::UnicodeString in = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  in.toLower(icu::Locale::getRoot());
  std::vector<std::string> words;
  icu::UnicodeString word;
  auto end_word = [&] {
    if (word.isEmpty()) return;
    words.emplace_back();
    word.toUTF8String(words.back());
    word.remove();
  };
  for (int32_t i = 0; i < in.length();) {
    UChar32 c = in.char32At(i);
    i += U16_LENGTH(c);
    // Punctuation is dropped without ending the word: "it's" becomes "its", and "ok-great" becomes
    // "okgreat", which is no courtesy word.
    if (u_isUWhiteSpace(c)) end_word();
    else if (u_isUAlphabetic(c) || is_numeric(c)) word.append(c);
  }
  end_word();
  // "Build failed" is refused for its length, "thanks a lot" because all three words are courtesy;
  // "fix the roof" passes.
  if (words.size() <= 2) return false;
  return std::any_of(words.begin(), words.end(), [](const std::string& w) {
    return std::find(kCourtesy.begin(), kCourtesy.end(), w) == kCourtesy.end();
  });
}

std::string ago(double hours) {
  auto delta = std::chrono::duration_cast<clock::Time::duration>(std::chrono::duration<double>(hours * 3600.0));
  return db::format_timestamp(clock::now() - delta);
}

}  // namespace tolvet::work
