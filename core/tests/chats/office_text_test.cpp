/*
 * Checks how text is taken out of Office files, from the bottom up. The lowest steps undo XML
 * entities, collect the text of one tag, and pick entries out of a zip archive within size bounds;
 * the Word, slide and workbook readers are then tested on small archives built in memory. Failures
 * are compared by their message, since that wording is what a caller gets.
 */
#include "base/error.hpp"
#include "chats/office.hpp"
#include "doc_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace tolvet;
using tolvet::testing::zip_bytes;

namespace {

// Returns the message of the Error that f throws. When nothing is thrown, the "(no error)" text
// makes the comparison fail with a readable reason; an exception of another type passes through
// and fails the test.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return "(no error)";
}

std::string document(const std::string& body) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="x"><w:body>)" + body + "</w:body></w:document>";
}

// Each text is decoded one level and no further: "&amp;amp;" gives "&amp;", not "&". Undoing
// "&amp;" earlier would turn "&amp;lt;" into "&lt;" and then into "<".
TEST(AttachUnescape, ReplacesTheFiveEntitiesAmpLast) {
  const std::pair<std::string, std::string> cases[] = {
      {"a &lt; b &gt; c", "a < b > c"},
      {"&quot;q&quot; &apos;s&apos;", "\"q\" 's'"},
      {"&amp;lt;", "&lt;"},  // not "<": "&amp;" goes last
      {"&amp;amp;", "&amp;"},
      {"&#38; &#x3C;", "&#38; &#x3C;"},  // numeric references stay
      {"plain", "plain"},
      {"&", "&"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(attach::unescape(in), out) << in;
}

// The scan looks for opening text tags and closing paragraph tags and doesn't check that they are
// balanced. Two lone "</w:p>" therefore give two line breaks, and text with no closing paragraph
// gets none. A self-closed "<w:t/>" adds nothing and must not swallow the element after it.
TEST(AttachXmlText, JoinsRunsAndEndsEveryParagraphWithALineBreak) {
  struct Case {
    // tag names the element whose text is taken, and para the one whose closing tag ends a line.
    std::string xml, tag, para, text;
  };
  const Case cases[] = {
      {"<w:p><w:r><w:t>Hel</w:t></w:r><w:r><w:t>lo</w:t></w:r></w:p><w:p><w:t>World</w:t></w:p>", "w:t", "w:p",
       "Hello\nWorld\n"},
      // Elements whose name only begins with the tag are not text; attributes and spaces are.
      {"<w:p><w:tab/><w:tbl><w:t xml:space=\"preserve\"> a b </w:t><w:tc>no</w:tc></w:tbl></w:p>", "w:t", "w:p",
       " a b \n"},
      {"<w:p><w:t/><w:t>x</w:t></w:p>", "w:t", "w:p", "x\n"},
      {"<w:p><w:t>&amp;lt;</w:t></w:p>", "w:t", "w:p", "&lt;\n"},
      {"<w:p><w:t>a<b>c</b></w:t></w:p>", "w:t", "w:p", "a<b>c</b>\n"},  // markup inside is not looked at
      {"<w:p><w:t>cut", "w:t", "w:p", ""},                          // no close: stop
      {"<w:p><w:t", "w:t", "w:p", ""},                               // no ">": stop
      {"</w:p></w:p>", "w:t", "w:p", "\n\n"},
      {"<t>one</t><t>two</t>", "t", "si", "onetwo"},
      {"<w:t\n>nl</w:t>", "w:t", "w:p", "nl"},
  };
  for (const Case& c : cases) EXPECT_EQ(attach::xml_text(c.xml, c.tag, c.para), c.text) << c.xml;
}

// The prefix rules out the _rels and slideLayouts entries, and the .xml ending rules out
// slide3.txt. Sorting by length first puts slide2 before slide10, which plain name order would
// reverse.
TEST(AttachZipEntries, MatchesPrefixAndXmlAndOrdersByLengthThenName) {
  const std::string zip = zip_bytes({{"ppt/slides/slide10.xml", "ten"},
                                     {"ppt/slides/_rels/slide1.xml.rels", "rels"},
                                     {"ppt/slides/slide2.xml", "two"},
                                     {"ppt/slides/slide1.xml", "one"},
                                     {"ppt/slides/slide3.txt", "not xml"},
                                     {"ppt/slideLayouts/slideLayout1.xml", "layout"}});
  auto entries = attach::zip_entries(zip, "ppt/slides/slide");
  // An assertion, because the lines below index three entries.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], (std::pair<std::string, std::string>{"ppt/slides/slide1.xml", "one"}));
  EXPECT_EQ(entries[1], (std::pair<std::string, std::string>{"ppt/slides/slide2.xml", "two"}));
  EXPECT_EQ(entries[2], (std::pair<std::string, std::string>{"ppt/slides/slide10.xml", "ten"}));
  // No matching entry gives an empty list, not an error; the readers build on this to return empty
  // text.
  EXPECT_TRUE(attach::zip_entries(zip, "word/document").empty());
}

TEST(AttachZipEntries, RefusesWhatIsNoArchiveOrNoTextAndKeepsItsBounds) {
  try {
    attach::zip_entries("\xD0\xCF\x11\xE0 an old binary document", "word/document");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "not a readable Office file");
    // The plain message is for the reader, while the underlying reason stays attached as a cause.
    EXPECT_FALSE(e.causes().empty());
  }
  // The bytes FF and FE can't occur in UTF-8. The refusal names the entry that holds them.
  EXPECT_EQ(message_of([] { attach::zip_entries(zip_bytes({{"word/document.xml", "\xFF\xFE"}}), "word/document"); }),
            "word/document.xml isn't UTF-8 text");

  // Each entry is cut at its bound; too many entries, or too much unpacked, is refused.
  attach::ZipLimits small{.entry_bytes = 4, .entries = 3, .total_bytes = 7};
  // Cutting is silent: eight bytes come back as four with no error. Eight would also be over the
  // total bound of 7, yet the entry is accepted.
  auto cut = attach::zip_entries(zip_bytes({{"x/a.xml", "abcdefgh"}}), "x/", small);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].second, "abcd");
  // Four entries against a bound of three. This gets the same wording as bytes that are no archive
  // at all.
  EXPECT_EQ(message_of([&] {
              attach::zip_entries(zip_bytes({{"x/a.xml", "1"}, {"x/b.xml", "2"}, {"x/c.xml", "3"}, {"x/d.xml", "4"}}),
                                  "x/", small);
            }),
            "not a readable Office file");
  // The other two bounds are roomy, so just the total can trip: 4 + 4 bytes is more than 7. The
  // message gives the bound in whole megabytes, and 7 bytes round down to 0.
  attach::ZipLimits total{.entry_bytes = 100, .entries = 10, .total_bytes = 7};
  EXPECT_EQ(message_of([&] { attach::zip_entries(zip_bytes({{"x/a.xml", "abcd"}, {"x/b.xml", "efgh"}}), "x/", total); }),
            "that Office file unpacks to more than 0 MB");
}

TEST(AttachOfficeText, WordDocumentsGiveParagraphsInOrder) {
  EXPECT_EQ(attach::docx_text(zip_bytes({{"word/document.xml",
                                          document("<w:p><w:r><w:t>Hello</w:t></w:r></w:p><w:p><w:r><w:t>World</w:t>"
                                                   "</w:r></w:p>")}})),
            "Hello\nWorld\n");
  // A table's cells come as their paragraphs, with no table markup; a tab adds nothing.
  EXPECT_EQ(attach::docx_text(zip_bytes(
                {{"word/document.xml",
                  document("<w:tbl><w:tr><w:tc><w:p><w:r><w:t>A1</w:t><w:tab/><w:t>x</w:t></w:r></w:p></w:tc>"
                           "<w:tc><w:p><w:r><w:t>B1</w:t></w:r></w:p></w:tc></w:tr></w:tbl>")}})),
            "A1x\nB1\n");
  // docx_text lets the archive error through unchanged instead of returning empty text.
  EXPECT_EQ(message_of([] { attach::docx_text("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 old .doc"); }),
            "not a readable Office file");
}

// Slides are numbered by their place in the sorted list, not by the number in the file name, so
// slide10.xml becomes Slide 3. A slide without text keeps its heading and its number, otherwise
// the later ones would shift. Each slide's text is trimmed.
TEST(AttachOfficeText, SlidesAreNumberedInFileNameOrder) {
  auto slide = [](const std::string& text) {
    return "<p:sld><p:txBody><a:p><a:r><a:t>" + text + "</a:t></a:r></a:p></p:txBody></p:sld>";
  };
  const std::string pptx = zip_bytes({{"ppt/slides/slide10.xml", slide("Third")},
                                      {"ppt/slides/slide2.xml", "<p:sld><p:pic/></p:sld>"},
                                      {"ppt/slides/slide1.xml", slide("  First  ")}});
  EXPECT_EQ(attach::pptx_text(pptx), "--- Slide 1 ---\nFirst\n\n--- Slide 2 ---\n\n\n--- Slide 3 ---\nThird");
  // An archive with no slides gives empty text, not an error.
  EXPECT_EQ(attach::pptx_text(zip_bytes({{"ppt/presentation.xml", "<p/>"}})), "");
}

TEST(AttachOfficeText, WorkbooksReadSharedAndInlineStringsRowByRow) {
  // A shared string's place in this list is its index: 0 is "zero", 1 is "one", joined from two
  // runs, and 2 is "a&b" once its entity is undone.
  const std::string shared = "<sst><si><t>zero</t></si><si><r><t>o</t></r><r><t>ne</t></r></si><si><t>a&amp;b</t></si></sst>";
  // Cells marked t="s" hold an index into the shared list, and the others hold their value
  // directly. In row 3, "+2" is accepted as index 2, and the empty B3 still takes its column,
  // which gives "a&b", two tabs and "<5".
  const std::string sheet1 =
      "<worksheet><sheetData>"
      "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" t=\"s\"><v>1</v></c><c r=\"C1\"><v>3.5</v></c></row>"
      "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>99</v></c><c r=\"B2\" t=\"s\"><v>x</v></c><c r=\"C2\" t=\"s\"/></row>"
      "<row r=\"3\"><c r=\"A3\" t=\"s\"><v>+2</v></c><c r=\"B3\"/><c r=\"C3\"><v>&lt;5</v></c></row>"
      "<row r=\"4\"><c r=\"A4\" t=\"inlineStr\"><is><t>in</t></is></c><c r=\"B4\"><v>7</v></c></row>"
      "</sheetData></worksheet>";
  // Rows and cells here have no r attribute, so reading them can't depend on cell references.
  const std::string sheet2 = "<worksheet><sheetData><row><c t=\"s\"><v>2</v></c></row></sheetData></worksheet>";
  // The sheets are stored out of order, with an unrelated .rels entry among them. Their numbers
  // must come from the sorted names.
  const std::string xlsx = zip_bytes({{"xl/worksheets/sheet2.xml", sheet2},
                                      {"xl/sharedStrings.xml", shared},
                                      {"xl/worksheets/sheet1.xml", sheet1},
                                      {"xl/worksheets/_rels/sheet1.xml.rels", "<r/>"}});
  // Row 2 has only empty fields (index past the list, not a number, no value) and gives no line;
  // the inline string's closing "is" ends a paragraph, so its row is split there.
  EXPECT_EQ(attach::xlsx_text(xlsx),
            "--- Sheet 1 ---\n"
            "zero\tone\t3.5\n"
            "a&b\t\t<5\n"
            "in\n\t7\n"
            "--- Sheet 2 ---\n"
            "a&b");
  EXPECT_EQ(attach::xlsx_text(zip_bytes({{"xl/workbook.xml", "<w/>"}})), "");
  // Without shared strings every shared-string cell is empty.
  EXPECT_EQ(attach::xlsx_text(zip_bytes({{"xl/worksheets/sheet1.xml", sheet2}})), "--- Sheet 1 ---");
}

}  // namespace
