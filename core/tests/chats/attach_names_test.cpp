/*
 * Checks the string rules that name an attachment, without creating a file: which kind a name has,
 * what it becomes when stored, and where its picture copy goes. The first two are tables run
 * through one loop, each row printing its input when it fails. The rules meet in the length test,
 * where the stored name is fed back to the kind lookup.
 */
#include "chats/kinds.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace tolvet;

namespace {

struct KindCase {
  const char* name;
  const char* kind;
};

// Only the last extension of the last path part counts: "archive.tar.gz" is judged by "gz", and
// the dot in "dir.pdf/notes" belongs to the folder. One leading dot starts no extension, so
// ".profile" is a "file", while "..md" has a second dot and is "text".
TEST(AttachKinds, ComeFromTheExtensionAloneInAnyCase) {
  const KindCase cases[] = {
      {"report.pdf", "pdf"},       {"REPORT.PDF", "pdf"},         {"a.doc", "word"},
      {"a.DocX", "word"},          {"a.rtf", "word"},             {"a.odt", "word"},
      {"a.xlsx", "spreadsheet"},   {"a.pptx", "presentation"},    {"a.png", "image"},
      {"a.JPG", "image"},          {"a.jpeg", "image"},           {"a.gif", "image"},
      {"a.webp", "image"},         {"a.heic", "image"},           {"a.txt", "text"},
      {"data.csv", "text"},        {"data.tsv", "text"},          {"main.rs", "text"},
      {"x.hpp", "text"},           {"run.sh", "text"},            {"q.sql", "text"},
      {"app.log", "text"},         {"old.xls", "file"},           {"m.xlsm", "file"},
      {"s.ods", "file"},           {"d.ppt", "file"},             {"k.key", "file"},
      {"p.pages", "file"},         {"bashrc", "file"},            {".profile", "file"},
      {".bashrc", "file"},         {"README", "file"},            {"name.", "file"},
      {"dir.pdf/notes", "file"},   {"a/b/report.pdf", "pdf"},     {"archive.tar.gz", "file"},
      {"..md", "text"},            {"", "file"},
  };
  for (const KindCase& c : cases) EXPECT_EQ(attach::kind_of(c.name), c.kind) << c.name;
}

struct NameCase {
  std::string sent;
  std::string safe;
};

// The last real path part is taken, its leading dots go, and other characters become "_". So
// "../../notes/.plan" gives ".plan", then "plan". A backslash is no separator here but a replaced
// character, and a name with nothing left becomes "file".
TEST(AttachSafeName, KeepsLettersOfAnyScriptAndReplacesTheRest) {
  const NameCase cases[] = {
      {"../../notes/.plan", "plan"},
      {"Q3 report (final).pdf", "Q3 report _final_.pdf"},
      {"r\xC3\xA9sum\xC3\xA9.docx", "r\xC3\xA9sum\xC3\xA9.docx"},
      {"a/b\\c.txt", "b_c.txt"},
      {"...", "file"},
      {"", "file"},
      {".", "file"},
      {"/", "file"},
      {"a/..", "file"},
      {"..", "file"},
      {"dir/", "dir"},
      {"dir/.", "dir"},
      {".bashrc", "bashrc"},
      {"a:b*c?.txt", "a_b_c_.txt"},
      {"\xE6\x97\xA5\xE6\x9C\xAC.txt", "\xE6\x97\xA5\xE6\x9C\xAC.txt"},  // letters of another script stay
      {"\xF0\x9F\x98\x80.png", "_.png"},                                    // one character, one "_"
      {"tab\there.md", "tab_here.md"},
      {"x\xCC\x81.txt", "x_.txt"},  // a combining accent is no letter
      {"___", "___"},
      {"../.../..x", "x"},
  };
  for (const NameCase& c : cases) EXPECT_EQ(attach::safe_name(c.sent), c.safe) << c.sent;
}

TEST(AttachSafeName, KeepsAtMost120CharactersNotBytes) {
  const std::string ascii(130, 'a');
  EXPECT_EQ(attach::safe_name(ascii + ".pdf"), std::string(120, 'a'));
  EXPECT_EQ(attach::kind_of(attach::safe_name(ascii + ".pdf")), "file");  // the cut takes the extension

  // 125 letters are 250 bytes; the 120 kept are 240, so no letter is split.
  std::string accented;
  for (int i = 0; i < 125; ++i) accented += "\xC3\xA9";  // é, two bytes each
  std::string expected;
  for (int i = 0; i < 120; ++i) expected += "\xC3\xA9";
  EXPECT_EQ(attach::safe_name(accented), expected);

  // Leading dots go before the cut: 120 characters remain after them.
  EXPECT_EQ(attach::safe_name("..." + std::string(125, 'b')), std::string(120, 'b'));
  // With ".txt" the first name has 124 characters and loses its extension; the next has exactly
  // 120 and keeps it.
  EXPECT_EQ(attach::safe_name(std::string(120, 'c') + ".txt"), std::string(120, 'c'));
  EXPECT_EQ(attach::safe_name(std::string(116, 'c') + ".txt"), std::string(116, 'c') + ".txt");
}

// Because the suffix is added to the whole name, "a.png" and "a.jpg" get different copies, and a
// name without an extension works too.
TEST(AttachModelCopy, AppendsToThePathRatherThanChangingTheExtension) {
  EXPECT_EQ(attach::model_copy("/h/attachments/3/18-photo.png").string(), "/h/attachments/3/18-photo.png.model.jpg");
  EXPECT_EQ(attach::model_copy("/h/a/1-x").string(), "/h/a/1-x.model.jpg");
}

}  // namespace
