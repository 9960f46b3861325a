#include "base/error.hpp"
#include "chats/kinds.hpp"
#include "chats/turn_blocks.hpp"
#include "chats_home.hpp"
#include "doc_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace tolvet;
using namespace tolvet::testing;
namespace fs = std::filesystem;

namespace {

class TurnBlocks : public ChatsHomeTest {
 protected:
  std::string refusal(const std::vector<std::int64_t>& ids) {
    try {
      chats::with_attachments(engine(), agent, "msg", ids);
    } catch (const Error& e) {
      return e.text();
    }
    return "(no error)";
  }
  // A stored file in its place for a row, so it can be sent.
  fs::path place(std::int64_t id, const std::string& name, const std::string& bytes) {
    fs::path p = folder(conversation()) / (std::to_string(id) + "-" + name);
    write_file(p, bytes);
    engine().db()->run("UPDATE attachments SET path=? WHERE id=?", p.string(), id);
    return p;
  }
  std::int64_t scan_row(const std::string& name, std::int64_t size, const std::optional<std::string>& ocr) {
    std::int64_t id = add_row(conversation(), name, "pdf", "", size, std::nullopt, ocr);
    place(id, name, "%PDF-1.4");
    return id;
  }
  std::int64_t picture_row(const std::string& name, bool with_copy) {
    std::int64_t id = add_row(conversation(), name, "image", "", 10, with_copy ? std::optional<std::string>("") : std::nullopt,
                              std::nullopt);
    fs::path p = place(id, name, "png");
    if (with_copy) write_file(attach::model_copy(p), "jpg");
    return id;
  }
};

TEST_F(TurnBlocks, EachKindOfRowGetsItsBlockInTheOrderOfTheIds) {
  const std::int64_t conv = conversation();
  const std::int64_t notes = add_row(conv, "notes.md", "text", "", 5, "hello", {});
  const std::int64_t sheet = add_row(conv, "q.xlsx", "spreadsheet", "", 5, "", {});
  const std::int64_t photo = picture_row("photo.png", true);
  const std::int64_t raw = picture_row("raw.png", false);
  const std::int64_t read = scan_row("read.pdf", 100, "--- Page 1 ---\nwords");
  const std::int64_t blank = scan_row("blank.pdf", 100, std::nullopt);
  const std::int64_t other = add_row(conv, "old.key", "file", "", 5, std::nullopt, {});

  EXPECT_EQ(chats::with_attachments(engine(), agent, "see these", {sheet, notes}),
            "see these"
            "\n\n[Attached spreadsheet: q.xlsx]\n\n[End of q.xlsx]"
            "\n\n[Attached text: notes.md]\nhello\n[End of notes.md]");
  const std::string p = std::to_string(photo), r = std::to_string(read), b = std::to_string(blank);
  EXPECT_EQ(chats::with_attachments(engine(), agent, "", {photo, raw, read, blank, other}),
            "\n\n[Attached picture: photo.png (attachment #" + p +
                ")]"
                "\n\n[Attached image: raw.png. Its contents can't be read (a scanned PDF, or a kind of file Wendle "
                "doesn't read), so ask the human about it if you need them.]"
                "\n\n[Attached PDF: read.pdf (attachment #" +
                r +
                "). It's a scan without a text layer; its words as read on this Mac follow and may have mistakes. If "
                "you can see the PDF itself, go by that.]\n--- Page 1 ---\nwords\n[End of read.pdf]"
                "\n\n[Attached PDF: blank.pdf (attachment #" +
                b +
                "). It's a scan without a text layer: if you can see it, read it; if not, ask the human what it says.]"
                "\n\n[Attached file: old.key. Its contents can't be read (a scanned PDF, or a kind of file Wendle "
                "doesn't read), so ask the human about it if you need them.]");
  EXPECT_EQ(chats::with_attachments(engine(), agent, "unchanged", {}), "unchanged");
}

TEST_F(TurnBlocks, LongTextsAreCutAt40000CharactersWithANote) {
  const std::int64_t conv = conversation();
  std::string exact;
  for (int i = 0; i < 40000; ++i) exact += "\xC3\xA9";  // characters, not bytes, are counted
  const std::int64_t fits = add_row(conv, "fits.txt", "text", "", 1, exact, {});
  const std::int64_t over = add_row(conv, "over.txt", "text", "", 1, exact + "z", {});
  const std::int64_t scan = scan_row("long.pdf", 100, exact + "z");

  EXPECT_EQ(chats::with_attachments(engine(), agent, "", {fits}), "\n\n[Attached text: fits.txt]\n" + exact + "\n[End of fits.txt]");
  EXPECT_EQ(chats::with_attachments(engine(), agent, "", {over}),
            "\n\n[Attached text: over.txt]\n" + exact + "\n[\u2026 the rest of the file is cut off]\n[End of over.txt]");
  const std::string scanned = chats::with_attachments(engine(), agent, "", {scan});
  EXPECT_TRUE(scanned.ends_with(exact + "\n[\u2026 the rest of the scan is cut off]\n[End of long.pdf]"));
  EXPECT_EQ(chats::cut_chars("ab\xC3\xA9" "d", 3), (std::pair<std::string_view, bool>{"ab\xC3\xA9", true}));
  EXPECT_EQ(chats::cut_chars("abc", 3), (std::pair<std::string_view, bool>{"abc", false}));
}

TEST_F(TurnBlocks, UnknownOrForeignAttachmentsRefuseTheWholeMessage) {
  const std::int64_t mine = add_row(conversation(), "mine.txt", "text", "", 1, "x", {});
  EXPECT_EQ(refusal({mine, 4242}), "no attachment #4242");
  const std::int64_t foreign = add_row(conversation() + 100, "theirs.txt", "text", "", 1, "x", {});
  EXPECT_EQ(refusal({mine, foreign}), "theirs.txt belongs to another chat");

  // A file of the agent's previous chat belongs to another chat once a new one began.
  const std::int64_t session = engine().db()->current_session(agent);
  engine().db()->add_message(session, agent, "user", "human", std::nullopt, "hi", {});
  engine().db()->end_session(agent);
  EXPECT_EQ(refusal({mine}), "mine.txt belongs to another chat");
}

TEST_F(TurnBlocks, MarkersAreReadAsSignedNumbersUpToTheirBracket) {
  struct Case {
    std::string text;
    std::vector<std::int64_t> ids;
  };
  const Case cases[] = {
      {"(attachment #7)", {7}},
      {"(attachment #+7)", {7}},
      {"(attachment #-7)", {-7}},
      {"(attachment # 7)", {}},
      {"(attachment #7a)", {}},
      {"(attachment #seven)", {}},
      {"(attachment #)", {}},
      {"(attachment #12", {12}},
      {"(attachment #3 (attachment #4)", {4}},
      {"(attachment #5(attachment #6)", {5, 6}},
      {"a (attachment #1) b (attachment #2) c (attachment #1)", {1, 2, 1}},
      {"(attachment #99999999999999999999)", {}},
      {"no markers", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(chats::marked_ids(c.text), c.ids) << c.text;
}

TEST_F(TurnBlocks, PicturesAndSmallScansBecomeImageBlocks) {
  const std::int64_t conv = conversation();
  const std::int64_t photo = picture_row("photo.png", true);
  const std::int64_t raw = picture_row("raw.png", false);
  const std::int64_t read = scan_row("read.pdf", 18874368, "words");
  const std::int64_t big = scan_row("big.pdf", 18874369, std::nullopt);
  const std::int64_t layered = add_row(conv, "layer.pdf", "pdf", "", 10, "text", {});
  place(layered, "layer.pdf", "%PDF");
  const std::int64_t foreign = add_row(conv + 100, "other.png", "image", "", 10, "", {});
  const fs::path photo_file = folder(conv) / (std::to_string(photo) + "-photo.png");
  const fs::path read_path = folder(conv) / (std::to_string(read) + "-read.pdf");
  auto marker = [](std::int64_t id) { return "(attachment #" + std::to_string(id) + ")"; };

  const std::string text = marker(read) + marker(photo) + marker(raw) + marker(big) + marker(layered) +
                           marker(foreign) + marker(4242) + marker(photo);
  auto blocks = chats::picture_blocks(engine(), agent, text);
  ASSERT_EQ(blocks.size(), 3u);
  const Block::Image want_scan{fs::canonical(read_path).string(), "application/pdf", "read.pdf"};
  const Block::Image want_photo{fs::canonical(attach::model_copy(photo_file)).string(), "image/jpeg", "photo.png"};
  EXPECT_EQ(blocks[0], Block(want_scan));
  EXPECT_EQ(blocks[1], Block(want_photo));
  EXPECT_EQ(blocks[2], Block(want_photo));
  EXPECT_TRUE(chats::picture_blocks(engine(), 999999, text).empty());
}

TEST_F(TurnBlocks, ARowNamingAFileOutsideTheDataHomeSendsNothingFromThere) {
  const std::int64_t conv = conversation();
  write_file(root() / "private.pdf", "%PDF secret");
  const std::int64_t outside = add_row(conv, "private.pdf", "pdf", (root() / "private.pdf").string(), 11, std::nullopt, {});
  EXPECT_TRUE(chats::picture_blocks(engine(), agent, "(attachment #" + std::to_string(outside) + ")").empty());

  // Restored from another computer: the file in its place here is sent instead of the stored path.
  const std::int64_t moved = add_row(conv, "scan.pdf", "pdf", (root() / "private.pdf").string(), 11, std::nullopt, {});
  const fs::path here = folder(conv) / (std::to_string(moved) + "-scan.pdf");
  write_file(here, "%PDF scan");
  auto blocks = chats::picture_blocks(engine(), agent, "(attachment #" + std::to_string(moved) + ")");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].as<Block::Image>()->path, fs::canonical(here).string());

  // A picture whose copy is a link out of the folder gives no block.
  const std::int64_t pic = add_row(conv, "p.png", "image", "", 3, "", {});
  const fs::path pic_file = place(pic, "p.png", "png");
  fs::create_symlink(root() / "private.pdf", attach::model_copy(pic_file));
  EXPECT_TRUE(chats::picture_blocks(engine(), agent, "(attachment #" + std::to_string(pic) + ")").empty());
}

}  // namespace
