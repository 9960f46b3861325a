/*
 * Checks the clean-up of converter output on plain strings, then runs the converters on a small
 * RTF file in a fresh folder under /tmp. Only that last test touches the disk, and it needs a
 * working unrtf.
 */
#include "converters/documents.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace tolvet::platform;
namespace fs = std::filesystem;

namespace {

TEST(ConverterOutput, PdfPagesAreSplitAtFormFeeds) {
  // A feed ends a page rather than opening one, so two feeds give two pages, even empty ones, and
  // no third.
  const std::pair<std::string, std::string> cases[] = {
      {"one\n\ftwo\n\f", "--- Page 1 ---\none\n\n\n--- Page 2 ---\ntwo\n"},
      {"\f\f", "--- Page 1 ---\n\n\n--- Page 2 ---\n"},
      {"no feed", "--- Page 1 ---\nno feed"},
      {"", ""},
  };
  for (const auto& [out, text] : cases) EXPECT_EQ(pages_from_form_feeds(out), text) << out;
}

TEST(ConverterOutput, UnrtfHeaderBlockIsDropped) {
  // The block goes only when the text opens with ### lines and a dashed rule closes them; either
  // alone leaves the text whole.
  const std::pair<std::string, std::string> cases[] = {
      {"###  Translation from RTF performed by UnRTF, version 0.21.10 \n### font table contains 1 fonts total\n\n"
       "-----------------\nHello\nWorld\n",
       "Hello\nWorld\n"},
      {"### only a header\n-----------------\n", ""},
      {"### header without its rule\nbody\n", "### header without its rule\nbody\n"},
      {"plain text\n-----------------\nmore\n", "plain text\n-----------------\nmore\n"},
  };
  for (const auto& [out, text] : cases) EXPECT_EQ(drop_unrtf_header(out), text) << out;
}

TEST(ConverterRuns, AnRtfFileIsReadByUnrtfAndAFailureIsNoText) {
  // mkdtemp fills in the X's in place, so this must be a writable array.
  char tmpl[] = "/tmp/tolvet-conv-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  std::ofstream(dir / "a.rtf") << "{\\rtf1\\ansi\\pard First\\par Second\\par}";
  Converters c;
  EXPECT_EQ(rtf_text(c, dir / "a.rtf", dir), "First\nSecond\n");
  EXPECT_EQ(odt_text(c, dir / "a.rtf", dir), std::nullopt);  // odt2txt refuses it: no text
  // Nothing was made at this path, so the converter cannot start.
  c.unrtf = (dir / "missing").string();
  EXPECT_EQ(rtf_text(c, dir / "a.rtf", dir), std::nullopt);
  EXPECT_FALSE(picture_copy(Converters{}, dir / "a.rtf", dir / "copy.jpg", dir));
  EXPECT_FALSE(fs::exists(dir / "copy.jpg"));
  fs::remove_all(dir);
}

}  // namespace
