/*
 * Checks a TOML editor that changes one key or table and leaves the rest of the text as it was.
 * The usual path is to parse a text into a Document, apply an edit and compare doc.text() with the
 * expected bytes, so spacing, comments and line breaks count as much as values do. Edits that
 * should succeed mostly go through run_cases, while refusals are tested by catching Error and
 * confirming that the text is unchanged. Where values matter, doc.table() is used to read them
 * back. kOddText is shared by the round-trip test and the prefix test.
 */
#include "settings/settings.hpp"
#include "settings/toml_edit.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/error.hpp"

using tolvet::Error;
using tolvet::toml_edit::Document;
using tolvet::toml_edit::TablePath;
namespace te = tolvet::toml_edit;

namespace {

// One row of a table-driven test: before is parsed, edit runs on the result, and the whole text
// must then equal after, byte for byte.
struct EditCase {
  const char* name;
  std::string before;
  // Being a callable, it can make several calls and hold its own EXPECT checks, as the removal
  // rows do for the returned bool.
  std::function<void(Document&)> edit;
  std::string after;
};

void run_cases(const std::vector<EditCase>& cases) {
  for (const auto& c : cases) {
    // All rows share the same two checks below, so the trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    Document doc = Document::parse(c.before);
    c.edit(doc);
    EXPECT_EQ(doc.text(), c.after);
    // Guards against a row whose expected text is itself invalid TOML: matching after isn't
    // enough, the result must also parse.
    EXPECT_NO_THROW(Document::parse(doc.text()));
  }
}

// Texts that use most of what TOML allows; edits elsewhere must leave every byte of them alone.
const std::string kOddText =
    "\xEF\xBB\xBF# leading comment\n"
    "title   =   'single'   # after\n"
    "\"quoted key\" = \"a \\\"b\\\" \\u00e9\"\n"
    "'lit.key' = 1_000\n"
    "dates = [1979-05-27 07:32:00Z, 1979-05-27T00:32:00.999999-07:00, 07:32:00, 1979-05-27]\n"
    "nums = [ 0xDEAD_BEEF, 0o755, 0b1101, +1.5e-3, -inf, nan, ]\n"
    "multi = \"\"\"\n  first \\\n  second \"\"quoted\"\" \"\"\"\"\n"
    "lit_multi = '''\nraw \\ text '' '''\n"
    "nested = [ [1, 2], # inside\n  [\"a\", { x = 1 }],\n]\n"
    "inline = { a = 1, b = { c = [1, 2] }, d.e = \"f\" }\n"
    "\n"
    "[ table . \"sub key\" ]   # header comment\n"
    "  indented = true\n"
    "\t\n"
    "[[fruit]]\n"
    "name = \"apple\"\n"
    "[[fruit]]\n"
    "name = \"pear\"\n"
    "[fruit.extra]\n"
    "x = 1";

}  // namespace

TEST(TomlEdit, UnknownContentRoundTripsByteForByte) {
  // Besides kOddText, the inputs are the empty text, a text with no keys and mixed line breaks, a
  // CRLF text with a multi-line string, and one where quotes and # inside strings could be
  // mistaken for the end of a value or the start of a comment.
  for (const std::string& text : {kOddText, std::string(), std::string("\n\n# only comments\r\n"),
                                  std::string("a = 1\r\n[b]\r\nc = \"\"\"\r\nx\r\n\"\"\"\r\n"),
                                  std::string("a = \"\"\"\n\\\"\"\"\n\"\"\"\nb = '''it''s'''\n"
                                              "c = \"#not a comment\" # a comment\n\"\" = 1\n"
                                              "e = [ ]\nf = {}\ng = 1979-05-27 # date\n[a2.\"b.c\".'d']\n")}) {
    Document doc = Document::parse(text);
    EXPECT_EQ(doc.text(), text);
  }
  Document doc = Document::parse(kOddText);
  // The path is given as plain key parts, yet it must find the header written as [ table . "sub
  // key" ] with its odd spacing and quotes.
  doc.set_integer({"table", "sub key"}, "added", 7);
  doc.remove({}, "title");
  std::string expected = kOddText;
  // Removing title takes its whole line, trailing comment included, but neither the byte order
  // mark nor the leading comment before it.
  expected.replace(expected.find("title   ="), std::string("title   =   'single'   # after\n").size(), "");
  // The new key belongs after the table's last key line, with that line's two-space indent, and
  // before the line holding only a tab. Searching for the tab line together with [[fruit]] finds
  // that spot.
  expected.insert(expected.find("\t\n[[fruit]]"), "  added = 7\n");
  EXPECT_EQ(doc.text(), expected);
  auto t = doc.table();
  EXPECT_EQ(t["table"]["sub key"]["added"].value<int64_t>(), 7);
  EXPECT_EQ(t["fruit"].as_array()->size(), 2u);
}

// Pins down where a set value lands. An existing key is changed where it stands. A new key follows
// the last key line of its table and takes over that line's indentation and line break, or goes
// right under the header if there are no keys. A table written with dotted keys gets another
// dotted key, an inline table gets a member before its brace, and a missing table is appended
// under a new header after a blank line, unless the text is empty.
TEST(TomlEdit, SetTable) {
  run_cases({
      {"existing key keeps its line, comments above and blank lines; its end-of-line comment goes",
       "# top\n\n# the cap\ndaily_budget = 5.0 # dollars\n\ntheme = \"ledger\"\n",
       [](Document& d) { d.set_float({}, "daily_budget", 7.5); },
       "# top\n\n# the cap\ndaily_budget = 7.5\n\ntheme = \"ledger\"\n"},
      {"new top-level key after the last top-level key line",
       "a = 1\n# note\nb = 2\n\n[t]\nx = 1\n",
       [](Document& d) { d.set_bool({}, "c", false); },
       "a = 1\n# note\nb = 2\nc = false\n\n[t]\nx = 1\n"},
      {"new key after the table's last key line, before trailing comments",
       "[phone]\n# address\npublic_url = \"\"\nport = 7777\n\n# Optional overrides\n# [prices.\"x\"]\n",
       [](Document& d) { d.set_string({"phone"}, "quiet_hours", "22-7"); },
       "[phone]\n# address\npublic_url = \"\"\nport = 7777\nquiet_hours = \"22-7\"\n\n# Optional overrides\n"
       "# [prices.\"x\"]\n"},
      {"table without keys gets the key under its header",
       "[ollama]\n\n[phone]\n",
       [](Document& d) { d.set_string({"ollama"}, "base_url", "http://localhost:11434"); },
       "[ollama]\nbase_url = \"http://localhost:11434\"\n\n[phone]\n"},
      {"missing table appended with its header",
       "a = 1\n",
       [](Document& d) { d.set_string({"cloud"}, "mac_id", ""); },
       "a = 1\n\n[cloud]\nmac_id = \"\"\n"},
      {"missing table after a text without a final line break",
       "a = 1",
       [](Document& d) { d.set_integer({"phone"}, "port", 1); },
       "a = 1\n\n[phone]\nport = 1\n"},
      {"missing table in an empty text",
       "",
       [](Document& d) { d.set_string({"cloud"}, "secret", ""); },
       "[cloud]\nsecret = \"\"\n"},
      {"missing nested table with a quoted key",
       "[prices]\n",
       [](Document& d) { d.set_float({"prices", "openai:gpt-5-mini"}, "input", 0.25); },
       "[prices]\n\n[prices.\"openai:gpt-5-mini\"]\ninput = 0.25\n"},
      {"last key at the end of a text without a final line break",
       "[t]\nx = 1",
       [](Document& d) { d.set_integer({"t"}, "y", 2); },
       "[t]\nx = 1\ny = 2\n"},
      {"key lines keep their indentation and CRLF line breaks",
       "a = 1\r\n[t]\r\n  x = 1\r\n",
       [](Document& d) { d.set_integer({"t"}, "y", 2); },
       "a = 1\r\n[t]\r\n  x = 1\r\n  y = 2\r\n"},
      {"existing key on a CRLF line keeps its line break",
       "a = 1 # one\r\nb = 2\r\n",
       [](Document& d) { d.set_integer({}, "a", 3); },
       "a = 3\r\nb = 2\r\n"},
      {"multi-line value replaced whole",
       "[t]\nk = [\n  1, # one\n  2,\n] # end\nz = 1\n",
       [](Document& d) { d.set_string({"t"}, "k", "v"); },
       "[t]\nk = \"v\"\nz = 1\n"},
      {"dotted key set in place",
       "phone.port = 1\n",
       [](Document& d) { d.set_integer({"phone"}, "port", 2); },
       "phone.port = 2\n"},
      {"table made of dotted keys gets another dotted key",
       "phone.port = 1\nother = 2\n[x]\n",
       [](Document& d) { d.set_string({"phone"}, "quiet_hours", "22-7"); },
       "phone.port = 1\nphone.quiet_hours = \"22-7\"\nother = 2\n[x]\n"},
      {"inline table: new member before the brace",
       "anthropic = { base_url = \"u\" } # inline\n",
       [](Document& d) { d.set_string({"anthropic"}, "api_key", "k"); },
       "anthropic = { base_url = \"u\", api_key = \"k\" } # inline\n"},
      {"inline table: existing member replaced",
       "[s]\nopenai = {base_url=\"a\",x=1}\n",
       [](Document& d) { d.set_string({"s", "openai"}, "base_url", "b"); },
       "[s]\nopenai = {base_url=\"b\",x=1}\n"},
      {"inline table: empty braces",
       "openai = {}\n",
       [](Document& d) { d.set_string({"openai"}, "base_url", "x"); },
       "openai = { base_url = \"x\" }\n"},
      {"top level without keys: before the first header and its comments",
       "# Settings\n\n# about anthropic\n[anthropic]\n",
       [](Document& d) { d.set_string({}, "default_model", "m"); },
       "# Settings\n\ndefault_model = \"m\"\n# about anthropic\n[anthropic]\n"},
      {"text with comments only",
       "# nothing yet",
       [](Document& d) { d.set_bool({}, "usage_count", true); },
       "# nothing yet\nusage_count = true\n"},
      {"strings are escaped",
       "",
       [](Document& d) { d.set_string({}, "s", "q\"b\\n\nt\tc\x01 \xc3\xa9"); },
       "s = \"q\\\"b\\\\n\\nt\\tc\\u0001 \xc3\xa9\"\n"},
      {"keys that are not bare are quoted",
       "",
       [](Document& d) { d.set_integer({"a b"}, "c.d", 1); },
       "[\"a b\"]\n\"c.d\" = 1\n"},
  });
}

// Removal takes the whole value, even over several lines, with its end-of-line comment, but leaves
// comments on the lines above. In an inline table one comma must go with the member: {a=1, b=2,
// c=3} without b is {a=1, c=3}, and removing the last member takes the comma before it. Removing
// the only member leaves {} with no inner spaces, and the table itself stays.
TEST(TomlEdit, RemoveTable) {
  run_cases({
      {"from a standard table, comments stay",
       "[anthropic]\n# paste a key\napi_key = \"sk\" # secret\nbase_url = \"u\"\n",
       [](Document& d) { EXPECT_TRUE(d.remove({"anthropic"}, "api_key")); },
       "[anthropic]\n# paste a key\nbase_url = \"u\"\n"},
      {"a multi-line value goes whole",
       "[a]\nk = \"\"\"\nline\n\"\"\"\nz = 1\n",
       [](Document& d) { EXPECT_TRUE(d.remove({"a"}, "k")); },
       "[a]\nz = 1\n"},
      {"a dotted key",
       "anthropic.api_key = \"sk\"\nanthropic.base_url = \"u\"\n",
       [](Document& d) { EXPECT_TRUE(d.remove({"anthropic"}, "api_key")); },
       "anthropic.base_url = \"u\"\n"},
      {"the first member of an inline table",
       "openai = { api_key = \"sk\", base_url = \"u\" }\n",
       [](Document& d) { EXPECT_TRUE(d.remove({"openai"}, "api_key")); },
       "openai = { base_url = \"u\" }\n"},
      {"a middle member of an inline table",
       "t = {a=1, b=2, c=3}\n",
       [](Document& d) { EXPECT_TRUE(d.remove({"t"}, "b")); },
       "t = {a=1, c=3}\n"},
      {"the last member of an inline table",
       "t = { a = 1, api_key = \"sk\" }\n",
       [](Document& d) { EXPECT_TRUE(d.remove({"t"}, "api_key")); },
       "t = { a = 1 }\n"},
      {"the only member of an inline table",
       "[p]\nanthropic = { api_key = \"sk\" }\n",
       [](Document& d) { EXPECT_TRUE(d.remove({"p", "anthropic"}, "api_key")); },
       "[p]\nanthropic = {}\n"},
      {"a member of a nested inline table",
       "t = { u = { k = 1, j = 2 } }\n",
       [](Document& d) { EXPECT_TRUE(d.remove({"t", "u"}, "k")); },
       "t = { u = { j = 2 } }\n"},
      {"a missing key changes nothing",
       "[anthropic]\nbase_url = \"u\"\n",
       [](Document& d) {
         // Absence is reported by the return value, not by an Error, whether the key is missing
         // from a table that exists or, as in the next call, the table is missing too. Neither
         // call may create anything.
         EXPECT_FALSE(d.remove({"anthropic"}, "api_key"));
         EXPECT_FALSE(d.remove({"openai"}, "api_key"));
       },
       "[anthropic]\nbase_url = \"u\"\n"},
      {"the last line of a text without a final line break",
       "a = 1\nb = 2",
       [](Document& d) { EXPECT_TRUE(d.remove({}, "b")); },
       "a = 1\n"},
  });
}

// Adding is a no-op if the table exists in whatever form: header, dotted keys, inline, or merely
// implied by [cloud.x]. A new header is set off by exactly one blank line, so a text that already
// ends in one doesn't get a second.
TEST(TomlEdit, AddTable) {
  run_cases({
      {"missing", "a = 1\n", [](Document& d) { d.add_table({"cloud"}); }, "a = 1\n\n[cloud]\n"},
      {"after a blank line", "a = 1\n\n", [](Document& d) { d.add_table({"cloud"}); }, "a = 1\n\n[cloud]\n"},
      {"present as header", "[cloud]\n", [](Document& d) { d.add_table({"cloud"}); }, "[cloud]\n"},
      {"present as dotted keys", "cloud.url = 1\n", [](Document& d) { d.add_table({"cloud"}); }, "cloud.url = 1\n"},
      {"present inline", "cloud = {}\n", [](Document& d) { d.add_table({"cloud"}); }, "cloud = {}\n"},
      {"present through a sub-table", "[cloud.x]\n", [](Document& d) { d.add_table({"cloud"}); }, "[cloud.x]\n"},
  });
}

// An edit that can't be made must throw and leave the document as it was. The first message
// applies when the path names something that isn't a table, including an array of tables; the
// second when writing the key would clash with what is there, such as a = 1 beside [a], and it
// names the full dotted path of the key.
TEST(TomlEdit, RefusesEditsThatBreakTheText) {
  struct Refusal {
    const char* name;
    std::string text;
    std::function<void(Document&)> edit;
    std::string message;
  };
  const std::vector<Refusal> cases = {
      {"a string where a table should be", "phone = \"x\"\n",
       [](Document& d) { d.set_integer({"phone"}, "port", 1); }, "phone isn't a table"},
      {"a table written as an array", "phone = [\"https://x\", 7777]\n",
       [](Document& d) { d.set_string({"phone"}, "quiet_hours", ""); }, "phone isn't a table"},
      {"an array of tables", "[[phone]]\nport = 1\n", [](Document& d) { d.set_integer({"phone"}, "port", 2); },
       "phone isn't a table"},
      {"a key named like an existing table", "[a]\nx = 1\n", [](Document& d) { d.set_integer({}, "a", 1); },
       "couldn't change a without breaking the text"},
      {"a table below a plain value", "a = 1\n", [](Document& d) { d.set_integer({"a", "b"}, "c", 1); },
       "couldn't change a.b.c without breaking the text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Document doc = Document::parse(c.text);
    try {
      c.edit(doc);
      // Reached only if the edit didn't throw. It records a failure without stopping, so the text
      // check after the catch still runs.
      ADD_FAILURE() << "edit accepted: " << doc.text();
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message);
    }
    // Sits outside the try so that it also covers the refused edit: a half-applied change would
    // show here.
    EXPECT_EQ(doc.text(), c.text);
  }
}

TEST(TomlEdit, UnparsableTextIsReported) {
  // One text for each kind of damage: a missing value, an unclosed header, a duplicate key, a byte
  // that isn't UTF-8, and a line break between the members of an inline table.
  for (const std::string& bad : {std::string("a = \n"), std::string("[t\nx = 1\n"), std::string("a = 1\na = 2\n"),
                                 std::string("a = \"\xff\"\n"), std::string("x = { a = 1,\n b = 2 }\n")}) {
    SCOPED_TRACE(bad);
    try {
      Document::parse(bad);
      ADD_FAILURE() << "parsed";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "that isn't valid TOML");
      // Must be the fatal ASSERT form, because the next line indexes causes()[0] and would read
      // past the end of an empty list.
      ASSERT_EQ(e.causes().size(), 1u);
      // Only the presence of a position is checked, so the parser's own wording can change without
      // breaking the test.
      EXPECT_NE(e.causes()[0].find("(line "), std::string::npos) << e.causes()[0];
    }
  }
}

TEST(TomlEdit, EveryPrefixIsReadOrRefusedCleanly) {
  // Cut anywhere, a text either reads (and then takes edits) or is refused with an `Error`.
  std::size_t read = 0;
  // The bound is inclusive so that both the empty text and the complete one are tried.
  for (std::size_t n = 0; n <= kOddText.size(); ++n) {
    std::string text = kOddText.substr(0, n);
    std::optional<Document> doc;
    try {
      doc = Document::parse(text);
    } catch (const Error&) {
      // Only Error counts as a refusal. Another exception type would escape the loop and fail the
      // test.
      continue;
    }
    ++read;
    EXPECT_EQ(doc->text(), text);
    // Covers four targets: the top level, an inline table, a table with a header, and one that
    // kOddText doesn't have. In short prefixes the middle two don't exist yet either, so the same
    // calls also test creating them.
    for (const TablePath& table : {TablePath{}, TablePath{"inline"}, TablePath{"table", "sub key"}, TablePath{"new"}}) {
      // Each edit starts from the unedited prefix, so one target's change can't affect the next.
      Document copy = *doc;
      try {
        copy.set_integer(table, "k", 1);
        // Kept in a local because the node_view below only refers to the table and doesn't own it.
        toml::table t = copy.table();
        toml::node_view<toml::node> node{t};
        // For the empty path this loop does nothing and node stays at the root. A missing key
        // yields an empty view, so a lost edit fails the comparison below instead of crashing.
        for (const std::string& k : table) node = node[k];
        EXPECT_EQ(node["k"].value<int64_t>(), 1) << copy.text();
      } catch (const Error&) {
        EXPECT_EQ(copy.text(), text);
      }
    }
    // These removals have no try around them, so an Error here fails the test. The results are
    // ignored because a short prefix may hold neither key.
    Document copy = *doc;
    copy.remove({"inline"}, "a");
    copy.remove({}, "nested");
  }
  // Keeps the test from passing emptily: if parse refused nearly every prefix, the checks in the
  // loop would hardly run.
  EXPECT_GT(read, 20u);
}

TEST(TomlEdit, FormatsValuesThatReadBack) {
  const std::vector<std::pair<double, std::string>> floats = {
      {5.0, "5.0"}, {0.1, "0.1"}, {10.0, "10.0"}, {-0.5, "-0.5"}, {1e20, "1e+20"}, {2.5e-7, "2.5e-07"},
  };
  for (const auto& [v, text] : floats) {
    // The text matters as well as the value: 5 without a decimal point is an integer in TOML, so
    // 5.0 must keep its .0, while 1e+20 is a float already through its exponent.
    EXPECT_EQ(te::format_float(v), text);
    Document d = Document::parse("");
    d.set_float({}, "f", v);
    // Exact comparison is intended, since the written digits must give back the same double.
    EXPECT_EQ(d.table()["f"].value<double>(), v) << text;
  }
  EXPECT_EQ(te::format_float(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(te::format_float(-std::numeric_limits<double>::infinity()), "-inf");
  // Compared as text only, because NaN isn't equal to itself and would fail the read-back check
  // used above.
  EXPECT_EQ(te::format_float(std::nan("")), "nan");

  Document d = Document::parse("");
  // Mixes characters that need escaping (quote, backslash, line break, tab and the control byte
  // 0x7f) with a three-byte UTF-8 character that must survive unchanged.
  std::string tricky = "a\"b\\c\nd\te\x7f\xe2\x9c\x93";
  d.set_string({"t"}, "s", tricky);
  // The lowest value is the edge case, as its magnitude doesn't fit in int64_t and code that
  // handles sign and digits separately could overflow.
  d.set_integer({"t"}, "big", INT64_MIN);
  EXPECT_EQ(d.table()["t"]["s"].value<std::string>(), tricky);
  EXPECT_EQ(d.table()["t"]["big"].value<int64_t>(), INT64_MIN);
  EXPECT_TRUE(d.has_table({"t"}));
  // The path exists but leads to a string, so existence alone must not count as a table.
  EXPECT_FALSE(d.has_table({"t", "s"}));
}

// Saves settings into the real template and expects only three top-level lines and one phone line
// to be added. The other calls must reproduce their existing lines exactly, so changing one of
// those defaults in the template means changing the value here too.
TEST(TomlEdit, SavingEveryPublicKeyIntoTheFirstRunTemplate) {
  const std::string tmpl(tolvet::Settings::first_run_template());
  Document d = Document::parse(tmpl);
  d.set_string({}, "default_model", "claude-haiku-5-5");
  d.set_string({}, "reference_model", "claude-sonnet-5-5");
  d.set_float({}, "daily_budget", 5.0);
  d.set_integer({}, "budget_reset_hour", 0);
  d.set_string({}, "sandbox_mode", "seatbelt");
  d.set_bool({}, "usage_count", true);
  d.set_string({}, "theme", "ledger");
  d.set_string({}, "time_of_day", "clock");
  d.set_string({"openai"}, "base_url", "https://api.openai.com/v1");
  d.set_string({"ollama"}, "base_url", "http://localhost:11434");
  d.set_string({"phone"}, "public_url", "");
  d.set_integer({"phone"}, "port", 7777);
  d.set_string({"phone"}, "quiet_hours", "");
  std::string expected = tmpl;
  // The inserted lines follow the order of the calls above, since each new key goes after the last
  // one. The match begins at a line break, so this yields whole lines only if a blank line
  // precedes the header. If the header isn't found, insert throws and the test fails.
  expected.insert(expected.find("\n[anthropic]"),
                  "reference_model = \"claude-sonnet-5-5\"\nbudget_reset_hour = 0\nusage_count = true\n");
  expected.insert(expected.find("\n# Optional price"), "quiet_hours = \"\"\n");
  EXPECT_EQ(d.text(), expected);
}

TEST(TomlEdit, ATextStartingWithABlankLineAndEndingInACommentEditsInPlace) {
  // The search for the comments above the first header must stop at the start of the text, not
  // wrap round to the comment on the last line.
  const std::string text = "\n[a]\nx = 1\n# tail";
  // The header starts at offset 1, just after the blank line, and that is where b goes; c then
  // follows b as the last top-level key. Removing the table also takes the comment after its last
  // key, leaving only the first line break.
  run_cases({
      {"a new top-level key goes before the first header",
       text,
       [](Document& d) { d.set_string({}, "b", "v"); },
       "\nb = \"v\"\n[a]\nx = 1\n# tail"},
      {"a second top-level key goes after the first",
       text,
       [](Document& d) {
         d.set_string({}, "b", "v");
         d.set_integer({}, "c", 2);
       },
       "\nb = \"v\"\nc = 2\n[a]\nx = 1\n# tail"},
      {"removing the table removes the table",
       text,
       [](Document& d) { EXPECT_TRUE(d.remove_table({"a"})); },
       "\n"},
  });
}
