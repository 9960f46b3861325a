/*
 * Follows an attachment through storage with a real database and folder: a name and bytes go in, a
 * row and a private file come out, and both are read back by id. Text, recognised words and
 * picture copies decide the flags on the returned attachment. Rows and files can drift apart, so
 * the later tests delete a file, or insert rows by hand whose paths lead elsewhere, and check what
 * reading then gives.
 */
#include "base/error.hpp"
#include "chats/attachments.hpp"
#include "chats/kinds.hpp"
#include "chats_home.hpp"
#include "doc_fixture.hpp"
#include "no_rows.hpp"
#include "store/time.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace tolvet;
using namespace tolvet::testing;
namespace fs = std::filesystem;

namespace {

// Tests compare absolute row counts, so each one relies on starting with an empty attachments
// table.
class AttachmentStore : public ChatsHomeTest {
 protected:
  std::int64_t rows() { return *engine().db()->one<std::int64_t>("SELECT count(*) FROM attachments"); }
  // The column name is joined into the SQL because a placeholder can only stand for a value; pass
  // literals only. The tests take nullopt to mean NULL, which differs from an empty string.
  std::optional<std::string> column(std::int64_t id, const std::string& col) {
    return engine().db()->one<std::string>("SELECT " + col + " FROM attachments WHERE id=?", id);
  }
  // Gives the error's full text, or a fixed marker on success, so both outcomes can be compared as
  // strings. Exceptions of other types pass through and fail the test.
  std::string message(const std::function<void()>& f) {
    try {
      f();
    } catch (const Error& e) {
      return e.text();
    }
    return "(no error)";
  }
};

TEST_F(AttachmentStore, StoresTheFilePrivatelyUnderItsIdAndSafeName) {
  const std::int64_t conv = conversation();
  attach::Attachment a = send("../../notes/Q3 report (final).md", "# Plan\nship it");
  EXPECT_EQ(a.conversation_id, conv);
  EXPECT_EQ(a.agent_id, agent);
  EXPECT_EQ(a.name, "Q3 report _final_.md");
  EXPECT_EQ(a.kind, "text");
  EXPECT_EQ(a.size, 14);
  EXPECT_TRUE(a.readable);
  EXPECT_FALSE(a.read_from_scan);
  // The id in front keeps two uploads of the same name apart, which the second half of this test
  // depends on.
  const fs::path stored = folder(conv) / (std::to_string(a.id) + "-Q3 report _final_.md");
  EXPECT_EQ(read_file(stored), "# Plan\nship it");
  EXPECT_EQ(file_mode(stored), 0600u);
  EXPECT_EQ(column(a.id, "path"), stored.string());
  EXPECT_EQ(column(a.id, "text"), "# Plan\nship it");
  EXPECT_EQ(column(a.id, "ocr"), std::nullopt);
  EXPECT_TRUE(db::parse_timestamp(a.created_at).has_value()) << a.created_at;

  // The whole object is compared, so an extra key, such as the stored path or text, would fail
  // here.
  Json j = a;
  EXPECT_EQ(j, (Json{{"id", a.id}, {"conversation_id", conv}, {"agent_id", agent}, {"name", a.name}, {"kind", "text"},
                     {"size", 14}, {"readable", true}, {"read_from_scan", false}, {"created_at", a.created_at}}));

  // The same name again is a second file, not an overwrite.
  attach::Attachment b = send("../../notes/Q3 report (final).md", "other");
  EXPECT_NE(b.id, a.id);
  EXPECT_EQ(read_file(stored), "# Plan\nship it");
  EXPECT_EQ(chats::attachment_data(engine(), b.id).second, crypto::base64_encode("other"));
}

TEST_F(AttachmentStore, AcceptsExactly25MiBAndRefusesBadOrLargerData) {
  // 25 * 1024 * 1024 = 26214400 bytes, the largest size accepted; one more byte is refused below.
  const std::string exact(26214400, 'x');
  attach::Attachment a = send("big.bin", exact);
  EXPECT_EQ(a.size, 26214400);
  EXPECT_EQ(a.kind, "file");
  EXPECT_FALSE(a.readable);
  EXPECT_EQ(fs::file_size(folder(a.conversation_id) / (std::to_string(a.id) + "-big.bin")), 26214400u);

  EXPECT_EQ(message([&] { send("bigger.bin", exact + "y"); }), "that file is over 25 MB");
  EXPECT_EQ(message([&] { chats::attach(engine(), agent, "a.txt", "not base64!"); }), "that file didn't arrive whole");
  EXPECT_EQ(message([&] { chats::attach(engine(), agent, "a.txt", "YWJj"); }), "(no error)");
  // The two accepted uploads, big.bin and the valid a.txt, have rows; the two refused ones left
  // none.
  EXPECT_EQ(rows(), 2);
}

// Extraction fails on bytes that are not a zip archive, and the upload must then leave nothing
// behind, not even the attachments folder.
TEST_F(AttachmentStore, AFileThatCannotBeReadLeavesNoRowAndNoFile) {
  EXPECT_EQ(message([&] { send("x.docx", "\xD0\xCF\x11\xE0 really an old .doc"); }),
            "couldn't read x.docx: not a readable Office file");
  EXPECT_EQ(rows(), 0);
  EXPECT_FALSE(fs::exists(home() / "attachments"));
}

// The two flags have separate sources: readable follows the text column and read_from_scan the ocr
// column. Recognition is the fallback when the text layer gives nothing, and a blank scan is still
// stored with both flags false.
TEST_F(AttachmentStore, PdfsAreReadAndScansRecognisedOnlyWithoutText) {
  attach::Attachment text = send("report.PDF", text_pdf({"Quarterly figures"}));
  EXPECT_EQ(text.kind, "pdf");
  EXPECT_TRUE(text.readable);
  EXPECT_FALSE(text.read_from_scan);
  EXPECT_THAT(*column(text.id, "text"), ::testing::HasSubstr("Quarterly figures"));
  EXPECT_EQ(column(text.id, "ocr"), std::nullopt);

  attach::Attachment scan = send("scan.pdf", scan_pdf({"Invoice Number 4471"}));
  EXPECT_FALSE(scan.readable);
  EXPECT_TRUE(scan.read_from_scan);
  EXPECT_THAT(*column(scan.id, "ocr"), ::testing::HasSubstr("Invoice"));

  attach::Attachment blank = send("blank.pdf", scan_pdf({""}));
  EXPECT_FALSE(blank.readable);
  EXPECT_FALSE(blank.read_from_scan);

  // A failing text-layer converter is no error: the PDF is then read as a scan.
  platform::Converters failing;
  // Only the text-layer program is replaced; the recognition programs keep their defaults, so the
  // page can still be rendered and read.
  failing.pdftotext = "/bin/false";
  attach::Attachment unread = send("again.pdf", text_pdf({"Quarterly figures"}), failing);
  EXPECT_FALSE(unread.readable);
  EXPECT_TRUE(unread.read_from_scan);
}

TEST_F(AttachmentStore, APictureIsReadableOnlyWithItsCopyForModels) {
  attach::Attachment photo = send("photo.png", png_picture(2000, 1600));
  EXPECT_EQ(photo.kind, "image");
  EXPECT_TRUE(photo.readable);
  // An empty text marks a picture as readable, whereas NULL below marks one whose copy could not
  // be made.
  EXPECT_EQ(column(photo.id, "text"), "");
  const fs::path stored = folder(photo.conversation_id) / (std::to_string(photo.id) + "-photo.png");
  // The longer side is brought to 1568: 1568 / 2000 = 0.784, and 1600 * 0.784 = 1254.4, giving
  // 1254.
  EXPECT_EQ(picture_size(attach::model_copy(stored)), "1568x1254");
  EXPECT_EQ(file_mode(attach::model_copy(stored)), 0600u);

  platform::Converters failing;
  failing.convert = "/bin/false";
  // A failed copy does not refuse the upload; the picture is stored but not readable.
  attach::Attachment uncopied = send("photo.png", png_picture(20, 20), failing);
  EXPECT_FALSE(uncopied.readable);
  EXPECT_EQ(column(uncopied.id, "text"), std::nullopt);
}

TEST_F(AttachmentStore, ListsOnlyTheCurrentChatAndFollowsANewSession) {
  EXPECT_EQ(chats::chat_attachments(engine(), agent), std::vector<attach::Attachment>{});
  attach::Attachment first = send("a.txt", "a");
  attach::Attachment second = send("b.txt", "b");
  EXPECT_EQ(chats::chat_attachments(engine(), agent), (std::vector<attach::Attachment>{first, second}));

  const std::int64_t session = engine().db()->current_session(agent);
  engine().db()->add_message(session, agent, "user", "human", std::nullopt, "hi", {});
  engine().db()->end_session(agent);
  // Ending the session empties the list at once, before the next upload brings a new conversation
  // id.
  EXPECT_EQ(chats::chat_attachments(engine(), agent), std::vector<attach::Attachment>{});
  attach::Attachment later = send("c.txt", "c");
  EXPECT_NE(later.conversation_id, first.conversation_id);
  EXPECT_EQ(chats::chat_attachments(engine(), agent), std::vector<attach::Attachment>{later});
}

TEST_F(AttachmentStore, OneAttachmentAndItsBytesByIdWithTheirErrors) {
  attach::Attachment a = send("notes.txt", "hello");
  EXPECT_EQ(chats::attachment(engine(), a.id), a);
  EXPECT_EQ(message([&] { chats::attachment(engine(), 999); }), "no such attachment");
  EXPECT_EQ(chats::attachment_data(engine(), a.id),
            (std::pair<std::string, std::string>{"notes.txt", crypto::base64_encode("hello")}));
  // An unknown id fails differently here: the lookup above reports "no such attachment", while
  // reading the bytes gives the database's no-rows error.
  EXPECT_TRUE(fails_with_no_rows([&] { chats::attachment_data(engine(), 999); }));

  fs::remove(folder(a.conversation_id) / (std::to_string(a.id) + "-notes.txt"));
  try {
    chats::attachment_data(engine(), a.id);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "notes.txt is no longer on this Mac");
    // The message stays simple for the reader, and the underlying reason is kept among the causes.
    EXPECT_FALSE(e.causes().empty());
  }
  // Still listed after its file went.
  EXPECT_EQ(chats::chat_attachments(engine(), agent).size(), 1u);
}

TEST_F(AttachmentStore, APathOutsideTheAttachmentsFolderIsNeverRead) {
  const std::int64_t conv = conversation();
  write_file(root() / "secret.txt", "not an attachment");
  // The row is added directly because an upload would have put its file inside the folder. The
  // target exists, yet the error is the same as for a deleted file.
  const std::int64_t outside = add_row(conv, "secret.txt", "text", (root() / "secret.txt").string(), 17, "x", {});
  try {
    chats::attachment_data(engine(), outside);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "secret.txt is no longer on this Mac");
  }

  // A link inside the folder that leads out of it is refused too.
  fs::create_directories(folder(conv));
  // The link's own path lies inside the folder, so comparing path text alone would let it through;
  // what counts is where it leads.
  fs::create_symlink(root() / "secret.txt", folder(conv) / "link.txt");
  const std::int64_t linked = add_row(conv, "link.txt", "text", (folder(conv) / "link.txt").string(), 17, "x", {});
  EXPECT_THROW(chats::attachment_data(engine(), linked), Error);

  // A village restored from another computer: the file is looked for in its place here.
  const std::int64_t moved = add_row(conv, "plan.md", "text", "/Users/someone/Library/attachments/1/plan.md", 4, "x", {});
  // Written after the row because the expected name starts with the row's id. The foreign path is
  // not used; the file is found by conversation, id and name.
  write_file(folder(conv) / (std::to_string(moved) + "-plan.md"), "plan");
  EXPECT_EQ(chats::attachment_data(engine(), moved).second, crypto::base64_encode("plan"));
}

}  // namespace
