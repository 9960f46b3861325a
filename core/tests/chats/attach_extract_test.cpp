// Text extraction with the machine's real converters (poppler, tesseract, unrtf, odt2txt,
// ImageMagick) and with stand-ins that fail or hang.

#include "base/error.hpp"
#include "chats/extract.hpp"
#include "chats/kinds.hpp"
#include "doc_fixture.hpp"
#include "temp_home.hpp"
#include "zip_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

using namespace tolvet;
using namespace tolvet::testing;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

class AttachExtract : public ::testing::Test {
 protected:
  AttachExtract() : tmp_env_("TMPDIR", tmp_.path().string()) {}

  // A stand-in converter: a shell script with the given body.
  std::string stand_in(const std::string& name, const std::string& body) {
    fs::path p = bin_.path() / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }

  // Scratch folders or files of this run still in the temporary folder.
  int scratch_left() const {
    int n = 0;
    for (const auto& e : fs::directory_iterator(tmp_.path()))
      if (e.path().filename().string().starts_with("wendle-attach-")) ++n;
    return n;
  }

  TempDir tmp_, bin_;
  ScopedEnv tmp_env_;
};

TEST_F(AttachExtract, TheScratchFolderIsPrivateWhateverTheUmask) {
  // Even a process that lets everyone read what it makes keeps its scratch copies to itself.
  const mode_t before = ::umask(0);
  fs::path folder, copy;
  {
    attach::ScratchFolder scratch;
    folder = scratch.path();
    copy = scratch.write("report.pdf", ".pdf", "%PDF-1.4");
    EXPECT_EQ(folder.parent_path(), tmp_.path());
    EXPECT_EQ(file_mode(folder), 0700u);
    EXPECT_EQ(file_mode(copy), 0600u);
    EXPECT_EQ(copy.parent_path(), folder);
  }
  ::umask(before);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(scratch_left(), 0);
}

TEST_F(AttachExtract, PdfTextLayerComesPageByPageAndLeavesNoScratch) {
  auto text = attach::extract("report.pdf", text_pdf({"First page words", "Second page here"}));
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("--- Page 1 ---\nFirst page words")) << *text;
  const auto second = text->find("\n\n--- Page 2 ---\nSecond page here");
  EXPECT_NE(second, std::string::npos) << *text;
  EXPECT_FALSE(text->ends_with("\n"));
  EXPECT_EQ(scratch_left(), 0);
}

TEST_F(AttachExtract, AScanHasNoTextLayerButItsWordsAreRecognised) {
  const std::string scan = scan_pdf({"Invoice Number 4471\nTotal due: 250 pounds"});
  EXPECT_EQ(attach::extract("scan.pdf", scan), std::nullopt);
  auto words = attach::ocr_pdf("scan.pdf", scan);
  ASSERT_TRUE(words);
  EXPECT_TRUE(words->starts_with("--- Page 1 ---\n")) << *words;
  EXPECT_THAT(*words, HasSubstr("Invoice"));
  EXPECT_THAT(*words, HasSubstr("4471"));
  // A blank scan gives only its page marker, which is no text.
  EXPECT_EQ(attach::ocr_pdf("blank.pdf", scan_pdf({""})), std::nullopt);
  EXPECT_EQ(scratch_left(), 0);
}

TEST_F(AttachExtract, RecognitionReadsOnlyTheFirstPagesAsked) {
  TempDir work;
  const fs::path pdf = work.path() / "three.pdf";
  std::ofstream(pdf, std::ios::binary) << scan_pdf({"Alpha page", "Bravo page", "Charlie page"});
  auto words = platform::pdf_ocr(platform::Converters{}, pdf, work.path(), 2);
  ASSERT_TRUE(words);
  EXPECT_THAT(*words, HasSubstr("--- Page 2 ---"));
  EXPECT_THAT(*words, HasSubstr("Bravo"));
  EXPECT_EQ(words->find("--- Page 3 ---"), std::string::npos);
  EXPECT_EQ(words->find("Charlie"), std::string::npos);
  EXPECT_EQ(platform::pdf_ocr(platform::Converters{}, work.path() / "missing.pdf", work.path(), 40), std::nullopt);
}

TEST_F(AttachExtract, AFiftyPageScanIsReadForItsFirstFortyPages) {
  // Stand-ins that count: pdfinfo reports 50 pages, pdftoppm makes the page picture it is asked
  // for, tesseract reads one word from each.
  platform::Converters c;
  c.pdfinfo = stand_in("pdfinfo",
                       "echo 'Title: Pages: 1'; echo 'Pages:          50'\n"
                       "i=1; while [ $i -le 50 ]; do echo \"Page   $i size: 612 x 792 pts\"; i=$((i+1)); done");
  c.pdftoppm = stand_in("pdftoppm", "for last; do :; done; : > \"$last.png\"");
  c.tesseract = stand_in("tesseract", "echo word");
  auto words = attach::ocr_pdf("long.pdf", "%PDF-1.4", c);
  ASSERT_TRUE(words);
  EXPECT_TRUE(words->starts_with("--- Page 1 ---\nword\n\n--- Page 2 ---\nword")) << *words;
  EXPECT_TRUE(words->ends_with("--- Page 40 ---\nword")) << *words;
  EXPECT_EQ(words->find("--- Page 41 ---"), std::string::npos);
  EXPECT_EQ(scratch_left(), 0);

  // A page that cannot be rendered keeps its marker; pages that cannot be counted give nothing.
  c.pdftoppm = stand_in("pdftoppm-broken", "exit 1");
  auto markers = attach::ocr_pdf("long.pdf", "%PDF-1.4", c);
  EXPECT_EQ(markers, std::nullopt);  // markers alone are no text
  c.pdfinfo = stand_in("pdfinfo-broken", "echo 'Pages: none'");
  EXPECT_EQ(attach::ocr_pdf("long.pdf", "%PDF-1.4", c), std::nullopt);
}

TEST_F(AttachExtract, RecognitionStopsAtItsDeadlineWithANote) {
  // Stand-ins for a 50-page scan; the page renderer notes every page it is asked for.
  const fs::path asked = bin_.path() / "asked";
  platform::Converters c;
  c.pdfinfo = stand_in("pdfinfo",
                       "echo 'Pages:          50'\n"
                       "i=1; while [ $i -le 50 ]; do echo \"Page   $i size: 612 x 792 pts\"; i=$((i+1)); done");
  c.pdftoppm = stand_in("pdftoppm", "echo \"$2\" >> '" + asked.string() + "'; for last; do :; done; : > \"$last.png\"");
  c.tesseract = stand_in("tesseract", "echo word");
  // A clock that moves a second at every reading: the 30 seconds run out after a few pages.
  auto readings = std::make_shared<int>(0);
  c.now = [readings] { return std::chrono::steady_clock::time_point() + std::chrono::seconds(++*readings); };
  c.recognition_deadline = std::chrono::seconds(30);

  auto words = attach::ocr_pdf("long.pdf", "%PDF-1.4", c);
  ASSERT_TRUE(words);
  const std::string lead = "\n\n[\u2026 text recognition stopped after page ";
  const auto note = words->rfind(lead);
  ASSERT_NE(note, std::string::npos) << *words;
  const int read = std::stoi(words->substr(note + lead.size()));
  EXPECT_GE(read, 1);
  EXPECT_LT(read, 40);
  EXPECT_EQ(words->substr(note), attach::recognition_cut_note(read, 40, std::chrono::seconds(30)));
  EXPECT_EQ(attach::recognition_cut_note(3, 40, std::chrono::seconds(30)),
            "\n\n[\u2026 text recognition stopped after page 3 of 40: reading the scan took longer than 30 "
            "seconds]");
  // Pages 1 to `read` are there whole, and no page after the next one was even begun.
  EXPECT_TRUE(words->starts_with("--- Page 1 ---\nword")) << *words;
  EXPECT_NE(words->find("--- Page " + std::to_string(read) + " ---\nword"), std::string::npos) << *words;
  EXPECT_EQ(words->find("--- Page " + std::to_string(read + 1) + " ---"), std::string::npos) << *words;
  std::ifstream log(asked);
  int begun = 0;
  for (std::string line; std::getline(log, line);) ++begun;
  EXPECT_GE(begun, read);
  EXPECT_LE(begun, read + 1);
  EXPECT_EQ(scratch_left(), 0);

  // With the time to spare the same scan is read to its 40th page, without a note.
  *readings = 0;
  c.recognition_deadline = std::chrono::hours(1);
  words = attach::ocr_pdf("long.pdf", "%PDF-1.4", c);
  ASSERT_TRUE(words);
  EXPECT_TRUE(words->ends_with("--- Page 40 ---\nword")) << *words;

  // Time that runs out before the first page is read leaves the note alone, not "no words".
  *readings = 0;
  c.recognition_deadline = std::chrono::seconds(4);
  words = attach::ocr_pdf("long.pdf", "%PDF-1.4", c);
  ASSERT_TRUE(words);
  EXPECT_EQ("\n\n" + *words, attach::recognition_cut_note(0, 40, std::chrono::seconds(4)));
}

TEST_F(AttachExtract, OlderDocumentsGoThroughTheirConverters) {
  const std::string rtf = "{\\rtf1\\ansi{\\fonttbl\\f0\\fswiss Helvetica;}\\f0\\pard Hello RTF world\\par Second line\\par}";
  EXPECT_EQ(attach::extract("letter.rtf", rtf), "Hello RTF world\nSecond line\n");

  const std::string odt = zip_bytes(
      {{"mimetype", "application/vnd.oasis.opendocument.text"},
       {"content.xml",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document-content "
        "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
        "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" office:version=\"1.2\"><office:body>"
        "<office:text><text:p>Open r\xC3\xA9sum\xC3\xA9</text:p></office:text></office:body></office:document-content>"}});
  auto text = attach::extract("cv.odt", odt);
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, HasSubstr("Open r\xC3\xA9sum\xC3\xA9"));

  // A file antiword cannot read is no text, not an error.
  EXPECT_EQ(attach::extract("old.doc", "not a word document"), std::nullopt);
  EXPECT_EQ(scratch_left(), 0);
}

TEST_F(AttachExtract, PlainTextIsUtf8WithInvalidBytesReplaced) {
  EXPECT_EQ(attach::extract("notes.md", "caf\xE9 ok"), "caf\xEF\xBF\xBD ok");
  EXPECT_EQ(attach::extract("empty.txt", ""), "");
  EXPECT_EQ(attach::extract("photo.png", "\x89PNG"), std::nullopt);
  EXPECT_EQ(attach::extract("tool.bin", "\x7F" "ELF"), std::nullopt);
  try {
    attach::extract("x.docx", "\xD0\xCF\x11\xE0 an old binary .doc");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "not a readable Office file");
  }
}

TEST_F(AttachExtract, AFailingMissingOrHungConverterMeansNoText) {
  const std::string pdf = text_pdf({"words"});
  platform::Converters failing;
  failing.pdftotext = stand_in("pdftotext", "exit 3");
  failing.unrtf = stand_in("unrtf", "echo partial; exit 1");
  failing.pdfinfo = failing.pdftotext;
  EXPECT_EQ(attach::extract("a.pdf", pdf, failing), std::nullopt);
  EXPECT_EQ(attach::extract("a.rtf", "{\\rtf1 x}", failing), std::nullopt);
  EXPECT_EQ(attach::ocr_pdf("a.pdf", pdf, failing), std::nullopt);

  platform::Converters missing;
  missing.pdftotext = (bin_.path() / "no-such-program").string();
  EXPECT_EQ(attach::extract("a.pdf", pdf, missing), std::nullopt);

  platform::Converters hung;
  hung.pdftotext = stand_in("hang", "exec /bin/sleep 1000");
  // Cut off at its deadline: it would sleep longer than CTest lets a test run.
  hung.deadline = std::chrono::milliseconds(300);
  EXPECT_EQ(attach::extract("a.pdf", pdf, hung), std::nullopt);
  EXPECT_EQ(scratch_left(), 0);
}

TEST_F(AttachExtract, PictureCopyIsASmallPrivateJpegBesideTheFile) {
  TempDir dir;
  const fs::path wide = dir.path() / "1-wide.png";
  std::ofstream(wide, std::ios::binary) << png_picture(3000, 1000);
  ASSERT_TRUE(attach::make_model_copy(wide));
  const fs::path copy = attach::model_copy(wide);
  EXPECT_EQ(picture_size(copy), "1568x523");
  EXPECT_EQ(file_mode(copy), 0600u);
  std::ifstream in(copy, std::ios::binary);
  char magic[3] = {};
  in.read(magic, 3);
  EXPECT_EQ(std::string(magic, 3), "\xFF\xD8\xFF");

  // A small picture keeps its size.
  const fs::path small = dir.path() / "2-small.png";
  std::ofstream(small, std::ios::binary) << png_picture(300, 200);
  ASSERT_TRUE(attach::make_model_copy(small));
  EXPECT_EQ(picture_size(attach::model_copy(small)), "300x200");

  // WebP pictures are read too.
  const fs::path webp = dir.path() / "5-photo.webp";
  ASSERT_EQ(run_program({"/usr/bin/convert", small.string(), webp.string()}).first, 0);
  ASSERT_TRUE(attach::make_model_copy(webp));
  EXPECT_EQ(picture_size(attach::model_copy(webp)), "300x200");

  // A file that is no picture, or a converter that fails, gives no copy.
  const fs::path junk = dir.path() / "3-junk.png";
  std::ofstream(junk) << "not a picture";
  EXPECT_FALSE(attach::make_model_copy(junk));
  EXPECT_FALSE(fs::exists(attach::model_copy(junk)));
  platform::Converters failing;
  failing.convert = stand_in("convert", "exit 1");
  const fs::path other = dir.path() / "4-other.png";
  std::ofstream(other, std::ios::binary) << png_picture(50, 50);
  EXPECT_FALSE(attach::make_model_copy(other, failing));
  EXPECT_FALSE(fs::exists(attach::model_copy(other)));
  EXPECT_EQ(scratch_left(), 0);
}

}  // namespace
