/*
 * Holds the quick reader of stored block lists, blocks::scan, to the general one, blocks::parse.
 * The quick reader may decline a text by returning nothing, but it must not return a different
 * list or accept a text that the general reader refuses. holds_to_parse checks this for one text
 * and reports whether the quick reader took it, with spell making number kinds and float bits part
 * of the comparison. Three tests feed it: lists built by hand, a table of odd texts with the
 * expected answer, and thousands of random lists with damaged copies.
 */
#include "store/block_scan.hpp"

#include "base/error.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace tolvet {
namespace {

// A value spelled with the kind of every number and the bits of every float, so that two values
// that merely compare equal (1 and 1.0, 0.0 and -0.0, unsigned and signed) still differ here.
void spell(const Json& v, std::string& out) {
  switch (v.type()) {
    case Json::value_t::object:
      out += '{';
      for (const auto& [k, m] : v.items()) {
        out += k + ':';
        spell(m, out);
        out += ',';
      }
      out += '}';
      break;
    case Json::value_t::array:
      out += '[';
      for (const auto& m : v) {
        spell(m, out);
        out += ',';
      }
      out += ']';
      break;
    // The letter in front keeps equal numbers of different kinds apart: 1 becomes "u1" when
    // unsigned and "i1" when signed.
    case Json::value_t::number_unsigned: out += "u" + std::to_string(v.get<std::uint64_t>()); break;
    case Json::value_t::number_integer: out += "i" + std::to_string(v.get<std::int64_t>()); break;
    // The bits are written as an integer, so 0.0 gives "f0" and -0.0 gives "f9223372036854775808",
    // though the two compare equal.
    case Json::value_t::number_float:
      out += "f" + std::to_string(std::bit_cast<std::uint64_t>(v.get<double>()));
      break;
    // Null, booleans and strings have one kind each, so their JSON text tells them apart already.
    default: out += v.dump(); break;
  }
}

// The stored text covers the plain fields. The two fields that hold free JSON, a tool's input and
// an opaque block's raw value, are spelled out again, since number kinds matter only there.
std::string spell(const std::vector<Block>& list) {
  std::string out = blocks_to_text(list) + "|";
  for (const auto& b : list) {
    if (auto* u = b.as<Block::ToolUse>()) spell(u->input, out);
    if (auto* o = b.as<Block::Opaque>()) spell(o->raw, out);
    out += ';';
  }
  return out;
}

// The quick reader's promise: when it reads a list, the general reader reads the very same list;
// when the general reader refuses a text, the quick reader declines it. Returns whether it read.
bool holds_to_parse(std::string_view text) {
  // Called outside the try on purpose: declining is an empty result, and an exception from the
  // quick reader has to fail the test.
  std::optional<std::vector<Block>> quick = blocks::scan(text);
  std::optional<std::vector<Block>> full;
  std::string error;
  try {
    full = blocks::parse(text);
  } catch (const Error& e) {
    error = e.message();
  }
  // The general reader refused the text, so the only right answer of the quick one is to decline
  // as well.
  if (!full) {
    EXPECT_FALSE(quick) << "read what the general reader refuses (" << error << ")";
    return false;
  }
  // Declining a readable text breaks no promise, so nothing fails here; a caller that expects the
  // quick reader to take it checks the returned value.
  if (!quick) return false;
  // Equality of the blocks comes first, then the spelled forms, which also catch a number read as
  // another kind.
  EXPECT_EQ(*quick, *full);
  EXPECT_EQ(spell(*quick), spell(*full));
  // The public reader gives the same answer whichever way it went.
  EXPECT_EQ(spell(blocks_from_text(text)), spell(*full));
  return true;
}

std::string list_of(std::string_view element) { return "[" + std::string(element) + "]"; }
// The input is pasted in unquoted and may be any text, so broken numbers and literals can be
// placed where a complete block would have its value.
std::string tool_use(std::string_view input) {
  return list_of(R"({"type":"tool_use","id":"t","name":"x","input":)" + std::string(input) + "}");
}
// Takes the string with its quotation marks, so a case can also leave the closing one out.
std::string text_block(std::string_view quoted) { return list_of(R"({"type":"text","text":)" + std::string(quoted) + "}"); }

TEST(BlockScan, ReadsTheStoresOwnListsAndHoldsToTheGeneralReader) {
  // Between them the lists use every kind of block, escapes, a NUL inside a string and numbers at
  // the edges. The smallest 64-bit integer is divided by 1000 because the quick reader declines
  // integers of 19 digits; the quotient, -9223372036854775, has 16.
  const std::vector<Block> lists[] = {
      {},
      {Block::Text{"hello"}},
      {Block::Text{"one"}, Block::ToolUse{"t", "shell", Json{{"command", "ls"}, {"n", 3}, {"f", 1.25}}},
       Block::ToolResult{"t", "shell", "file", false, {}}, Block::Text{"two"}},
      {Block::ToolResult{"t1", "mail", "sent", true, "bo"}},
      {Block::Opaque{"anthropic", Json{{"type", "thinking"}, {"thinking", "hm"}, {"signature", "s"}}}},
      {Block::Image{"/a/cat.jpg", "image/jpeg", "cat.jpg"}},
      {Block::Text{"tab\tquote\"slash\\nl\ncr\rbell\x07nul" + std::string(1, '\0') + "é中😀\x7f"}},
      {Block::ToolUse{"t", "x", Json::array({nullptr, true, false, -1, 0, -0.0, 1e300, -2.5e-300,
                                             std::numeric_limits<std::int64_t>::min() / 1000})}},
  };
  for (const auto& list : lists) {
    std::string text = blocks_to_text(list);
    SCOPED_TRACE(text);
    // What the store writes itself has to be taken by the quick reader, not merely read by the
    // general one.
    EXPECT_TRUE(holds_to_parse(text));
    EXPECT_EQ(blocks_from_text(text), list);
  }
}

TEST(BlockScan, OddTextsAreReadAlikeOrDeclined) {
  // An expected false covers two situations: both readers turn the text down, or only the quick
  // one leaves it. 1234567890123456789 fits in 64 bits, for example, and is still declined.
  struct Case {
    std::string text;
    bool quick;  // whether the quick reader takes it
  };
  // Built by length, because a literal consisting of a zero byte would end at once when appended
  // as a C string.
  const std::string nul(1, '\0');
  // Limits the rows pin down: an integer of 18 digits is taken and one of 19 is not. 4.9e-324 and
  // 1.7976931348623157e308 are taken, while 1e-400 and 1e400, beyond what a double holds, are
  // declined. A repeated extra member is ignored, but a repeated known member, or a repeated key
  // inside a tool's input, is declined. With 98 brackets the text is 98 + 2 = 100 levels deep and
  // still taken; 99 brackets are declined.
  const Case cases[] = {
      // Lists and what surrounds them.
      {"[]", true},
      {" \t\r\n[ \n]\r\n ", true},
      {"", false},
      {"[", false},
      {"]", false},
      {"[]x", false},
      {"[][]", false},
      {"{}", false},
      {"null", false},
      {"[1]", false},
      {"[null]", false},
      {"[[]]", false},
      {"\xEF\xBB\xBF[]", false},  // a byte order mark
      {"[]" + nul, false},
      {R"([{"type":"text","text":"a"},])", false},
      {R"([{"type":"text","text":"a",}])", false},
      {R"([{"type":"text","text":"a"}{"type":"text","text":"b"}])", false},
      {R"([ { "text" : "a" , "type" : "text" } , {"type":"text","text":"b"} ])", true},
      // Members: order, extras, repeats, types, absences.
      {R"([{"text":"a","type":"text"}])", true},
      {R"([{"type":"text","text":"a","cache_control":{"type":"ephemeral","n":[1,2.5,null]}}])", true},
      {R"([{"type":"text","text":"a","extra":1e400}])", false},
      {R"([{"type":"text","text":"a","extra":-}])", false},
      {R"([{"type":"text","x":1,"x":2,"text":"a"}])", true},  // a repeated extra member is ignored
      {R"([{"type":"text","text":"a","text":"b"}])", false},
      {R"([{"type":"text","type":"text","text":"a"}])", false},
      {R"([{"type":"text","text":"a","id":5}])", false},
      {R"([{"type":"text","text":"a","peer":"p","is_error":true,"input":{}}])", true},
      {R"([{"type":"text","text":null}])", false},
      {R"([{"type":"text"}])", false},
      {R"([{"text":"a"}])", false},
      {R"([{"type":1,"text":"a"}])", false},
      {R"([{"type":"video","text":"a"}])", false},
      {R"([{"type":"Text","text":"a"}])", false},
      {R"([{}])", false},
      {R"([{"type":"tool_use","id":"t","name":"shell"}])", false},
      {R"([{"type":"tool_use","id":"t","name":"shell","input":null}])", true},
      {R"([{"type":"tool_use","id":"t","name":"x","input":{"a":1,"a":2}}])", false},
      {R"([{"type":"tool_use","id":"t","name":"x","input":{"a":{"b":1},"b":{"b":2}}}])", true},
      {R"([{"type":"tool_result","tool_use_id":"t","content":"x"}])", true},
      {R"([{"type":"tool_result","tool_use_id":"t","content":"x","is_error":"yes"}])", false},
      {R"([{"type":"tool_result","tool_use_id":"t","content":"x","is_error":1}])", false},
      {R"([{"type":"tool_result","tool_use_id":"t","content":"x","is_error":tru}])", false},
      {R"([{"type":"tool_result","tool_use_id":"t","content":"x","is_error":true,"peer":null}])", true},
      {R"([{"type":"tool_result","tool_use_id":"t","content":"x","peer":5}])", false},
      {R"([{"type":"tool_result","tool_use_id":"t","content":"x","peer":nul}])", false},
      {R"([{"type":"tool_result","content":"x"}])", false},
      {R"([{"type":"opaque","provider":"p","raw":[{"k":"v"},"s",true]}])", true},
      {R"([{"type":"opaque","raw":{}}])", false},
      {R"([{"type":"image","path":"p","media_type":"m","name":"n"}])", true},
      {R"([{"type":"image","path":"p","media_type":"m"}])", false},
      // Strings.
      {text_block(R"("\" \\ \/ \b \f \n \r \t")"), true},
      {text_block(R"("\u0000\u001f\u00e9\u4E2D\uffff")"), true},
      {text_block(R"("\ud83d\ude00")"), true},
      {text_block(R"("\ud83d")"), false},
      {text_block(R"("\ud83d\u0041")"), false},
      {text_block(R"("\ude00")"), false},
      {text_block(R"("\u12g4")"), false},
      {text_block(R"("\u12")"), false},
      {text_block(R"("\x")"), false},
      {text_block(R"("\)"), false},
      {text_block("\"a\tb\""), false},
      {text_block("\"a" + nul + "b\""), false},
      {text_block("\"a\x7f\""), true},
      {text_block("\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\""), true},
      {text_block("\"\xC0\x80\""), false},          // overlong
      {text_block("\"\xC1\xBF\""), false},          // overlong
      {text_block("\"\xE0\x80\x80\""), false},      // overlong
      {text_block("\"\xED\xA0\x80\""), false},      // a surrogate
      {text_block("\"\xF0\x80\x80\x80\""), false},  // overlong
      {text_block("\"\xF4\x90\x80\x80\""), false},  // above U+10FFFF
      {text_block("\"\xF5\x80\x80\x80\""), false},
      {text_block("\"\xC3\""), false},  // cut short
      {text_block("\"\xE4\xB8\""), false},
      {text_block("\"\x80\""), false},
      {text_block("\"abc"), false},
      // Numbers.
      {tool_use("0"), true},
      {tool_use("-0"), true},
      {tool_use("-0.0"), true},
      {tool_use("1.5"), true},
      {tool_use("-1.5e3"), true},
      {tool_use("1E+5"), true},
      {tool_use("1e-5"), true},
      {tool_use("0.1"), true},
      {tool_use("123456789012345678"), true},
      {tool_use("-123456789012345678"), true},
      {tool_use("1234567890123456789"), false},
      {tool_use("18446744073709551615"), false},
      {tool_use("18446744073709551616"), false},
      {tool_use("-9223372036854775808"), false},
      {tool_use("-9223372036854775809"), false},
      {tool_use("1e400"), false},
      {tool_use("-1e400"), false},
      {tool_use("1e-400"), false},
      {tool_use("4.9e-324"), true},
      {tool_use("1.7976931348623157e308"), true},
      {tool_use("01"), false},
      {tool_use("-"), false},
      {tool_use("1."), false},
      {tool_use(".5"), false},
      {tool_use("1e"), false},
      {tool_use("+1"), false},
      {tool_use("1.5.5"), false},
      {tool_use("0x10"), false},
      {tool_use("NaN"), false},
      {tool_use("true"), true},
      {tool_use("True"), false},
      {tool_use("nul"), false},
      {tool_use(""), false},
      // Nesting: the list and its element are two levels; the general reader refuses a 129th, the
      // quick one leaves anything from the 100th to it.
      {tool_use(std::string(97, '[') + std::string(97, ']')), true},
      {tool_use(std::string(98, '[') + std::string(98, ']')), true},
      {tool_use(std::string(99, '[') + std::string(99, ']')), false},
      {tool_use(std::string(126, '[') + std::string(126, ']')), false},
      {tool_use(std::string(127, '[') + std::string(127, ']')), false},
      {tool_use(std::string(2000, '[')), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Compared both ways: a text newly accepted fails, and so does one that the quick reader used
    // to take and now leaves to the general reader.
    EXPECT_EQ(holds_to_parse(c.text), c.quick);
  }
}

// Random lists as the store writes them, then the same texts damaged at random.
class RandomLists {
 public:
  // One seed gives one sequence of lists, so a failure can be repeated. The standard leaves the
  // distributions' method open, so another standard library may produce other lists from it.
  explicit RandomLists(unsigned seed) : rng_(seed) {}

  // Between none and four blocks, so the empty list turns up as well.
  std::vector<Block> list() {
    std::vector<Block> out;
    int n = pick(0, 4);
    for (int i = 0; i < n; ++i) out.push_back(block());
    return out;
  }

  // The text damaged at one to three places by bytes that matter to a JSON reader.
  std::string damage(std::string text) {
    // Structure characters, lone UTF-8 lead bytes, control bytes, half-finished escapes and a
    // number too large for a double. The zero byte is built by length because a literal would come
    // out empty.
    static const std::string bytes[] = {"\"", "\\", "{", "}", "[", "]", ",", ":", " ", "0", "-", ".", "e",
                                        "u", "t", "n", std::string(1, '\0'), "\x01", "\x7f", "\x80", "\xC3",
                                        "\xED", "\xF4", "\\u", "\\ud800", "1e999", "\"type\"", "\"text\""};
    int edits = pick(1, 3);
    for (int i = 0; i < edits; ++i) {
      // The position may be one past the end. Inserting works there, while erasing and overwriting
      // are skipped, so an edit can leave the text unchanged.
      auto at = static_cast<std::size_t>(pick(0, static_cast<int>(text.size())));
      switch (pick(0, 3)) {
        case 0:
          if (at < text.size()) text.erase(at, 1);
          break;
        case 1: text.insert(at, bytes[pick(0, static_cast<int>(std::size(bytes)) - 1)]); break;
        case 2:
          // Only the first byte of the chosen piece is used: "1e999" puts in a "1", and the length
          // stays the same.
          if (at < text.size()) text[at] = bytes[pick(0, static_cast<int>(std::size(bytes)) - 1)][0];
          break;
        default: {
          // A stretch repeated, as a member given twice would be.
          auto len = static_cast<std::size_t>(pick(1, 24));
          // substr stops at the end of the text, so a stretch that would run over it is simply
          // shorter.
          text.insert(at, text.substr(at, len));
        }
      }
    }
    return text;
  }

 private:
  // Both ends are included, which is why callers picking an index pass the size less one.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  std::string text() {
    // Pieces that need escaping, look like JSON structure or take several bytes. Each is complete
    // UTF-8, so any row of them is valid too.
    static const char* pieces[] = {"a", "Ada", " ", "\"", "\\", "/", "\n", "\t", "\x01", "\x1f", "\x7f",
                                   "é", "中", "😀", "\xF4\x8F\xBF\xBF", "{", "}", "[", "]", ":", ","};
    std::string out;
    int n = pick(0, 12);
    for (int i = 0; i < n; ++i) out += pieces[pick(0, static_cast<int>(std::size(pieces)) - 1)];
    return out;
  }

  Json value(int depth) {
    // Beyond depth 4 only choices 0 to 6 remain, which are plain values, so the recursion ends. At
    // most five containers nest, plus the two levels of list and block, far from the quick
    // reader's limit.
    switch (pick(0, depth > 4 ? 6 : 8)) {
      case 0: return nullptr;
      case 1: return pick(0, 1) == 1;
      case 2: return static_cast<std::uint64_t>(rng_() % 1000000007ULL);
      // Taking one more away keeps the number negative: a remainder of 0 gives -1, and the
      // largest, 1000000006, gives -1000000007.
      case 3: return -static_cast<std::int64_t>(rng_() % 1000000007ULL) - 1;
      case 4: {
        double d = std::uniform_real_distribution<double>(-1e6, 1e6)(rng_);
        // About one double in four is scaled up to as much as 1e286, which brings large exponents
        // into the text and stays finite.
        return pick(0, 3) == 0 ? d * 1e280 : d;
      }
      case 5: return pick(0, 1) ? -0.0 : 0.0;
      case 6: return text();
      case 7: {
        Json o = Json::object();
        int n = pick(0, 4);
        // A key drawn twice overwrites the earlier member, so n is an upper limit and the object
        // has no repeated keys.
        for (int i = 0; i < n; ++i) o[text()] = value(depth + 1);
        return o;
      }
      default: {
        Json a = Json::array();
        int n = pick(0, 4);
        for (int i = 0; i < n; ++i) a.push_back(value(depth + 1));
        return a;
      }
    }
  }

  // The five kinds are equally likely, and their strings may be empty. Arguments in braces are
  // evaluated from left to right, so the draws come in a fixed order.
  Block block() {
    switch (pick(0, 4)) {
      case 0: return Block::Text{text()};
      case 1: return Block::ToolUse{text(), text(), value(0)};
      case 2: {
        std::optional<std::string> peer;
        if (pick(0, 1)) peer = text();
        return Block::ToolResult{text(), text(), text(), pick(0, 1) == 1, peer};
      }
      case 3: return Block::Opaque{text(), value(0)};
      default: return Block::Image{text(), text(), text()};
    }
  }

  // Every choice draws from this one generator, so an added or dropped draw changes all lists that
  // follow.
  std::mt19937_64 rng_;
};

TEST(BlockScan, RandomListsAreReadAsWrittenAndDamagedOnesAlikeOrDeclined) {
  RandomLists gen(20261214);
  int read_damaged = 0;
  for (int i = 0; i < 3000; ++i) {
    std::vector<Block> list = gen.list();
    std::string text = blocks_to_text(list);
    SCOPED_TRACE(text);
    // An undamaged list has to be taken by the quick reader; stopping here avoids damaging a text
    // that already fails.
    ASSERT_TRUE(holds_to_parse(text));
    for (int j = 0; j < 4; ++j) {
      std::string damaged = gen.damage(text);
      SCOPED_TRACE(damaged);
      if (holds_to_parse(damaged)) ++read_damaged;
      // The checks in holds_to_parse do not end the test by themselves. Leaving at the first
      // failure keeps the report to one text, shown by the traces.
      if (HasFailure()) return;
    }
  }
  // Damage that leaves a readable list (a space, a digit in a number) is still read quickly.
  EXPECT_GT(read_damaged, 100);
}

}  // namespace
}  // namespace tolvet
