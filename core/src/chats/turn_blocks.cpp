/*
 * Brings a chat's attachments into a turn in two steps. `with_attachments` appends a text block
 * per file to the message, and for pictures and scanned PDFs that block carries an "(attachment
 * #N)" marker. `picture_blocks` later finds those markers through `marked_ids` and answers the
 * files to send along. The message text is the only link between the two steps, so the marker's
 * wording must match on both sides.
 */
#include "chats/turn_blocks.hpp"

#include "base/error.hpp"
#include "chats/attachments.hpp"
#include "chats/kinds.hpp"
#include "engine/engine.hpp"
#include "store/row.hpp"
#include "store/time.hpp"

#include <optional>

namespace tolvet::chats {

namespace {

// `text_block` spells this marker out by hand, so a change here has to be made there too.
constexpr std::string_view kMarker = "(attachment #";

struct TextRow {
  std::int64_t conversation_id = 0;
  std::string name;
  std::string kind;
  std::optional<std::string> text;
  std::optional<std::string> ocr;
};

std::string text_block(std::int64_t id, const TextRow& r) {
  const std::string ids = std::to_string(id);
  // The order of the cases matters. For an image, `text` only shows that the picture is usable and
  // is not printed, so this case must come before the general one for text. An image without text
  // falls through to the last block, which has no marker.
  if (r.text && r.kind == "image") return "\n\n[Attached picture: " + r.name + " (attachment #" + ids + ")]";
  if (r.text) {
    auto [cut, more] = cut_chars(*r.text, kMostTextChars);
    return "\n\n[Attached " + r.kind + ": " + r.name + "]\n" + std::string(cut) +
           (more ? "\n[\u2026 the rest of the file is cut off]" : "") + "\n[End of " + r.name + "]";
  }
  // Reached only when `text` is null, since a PDF with a text layer has already returned above,
  // without a marker.
  if (r.kind == "pdf" && r.ocr) {
    auto [cut, more] = cut_chars(*r.ocr, kMostTextChars);
    return "\n\n[Attached PDF: " + r.name + " (attachment #" + ids +
           "). It's a scan without a text layer; its words as read on this Mac follow and may have mistakes. If you "
           "can see the PDF itself, go by that.]\n" +
           std::string(cut) + (more ? "\n[\u2026 the rest of the scan is cut off]" : "") + "\n[End of " + r.name + "]";
  }
  if (r.kind == "pdf")
    return "\n\n[Attached PDF: " + r.name + " (attachment #" + ids +
           "). It's a scan without a text layer: if you can see it, read it; if not, ask the human what it says.]";
  return "\n\n[Attached " + r.kind + ": " + r.name +
         ". Its contents can't be read (a scanned PDF, or a kind of file Wendle doesn't read), so ask the human about it "
         "if you need them.]";
}

}  // namespace

std::pair<std::string_view, bool> cut_chars(std::string_view text, std::size_t most) {
  // The flag is true only when another character follows the cut: "abc" with 3 gives "abc" and
  // false, with 2 "ab" and true. The view points into the caller's text.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte
    if (chars == most) return {text.substr(0, i), true};
    ++chars;
  }
  return {text, false};
}

std::vector<std::int64_t> marked_ids(std::string_view text) {
  std::vector<std::int64_t> out;
  std::size_t at = text.find(kMarker);
  while (at != std::string_view::npos) {
    const std::size_t start = at + kMarker.size();
    const std::size_t next = text.find(kMarker, start);
    const std::size_t close = text.find(')', start);
    // The number ends at the nearest of ")", the next marker and the end of the text. In
    // "(attachment #5 (attachment #6)" the first slice is therefore "5 " and does not run into the
    // second marker.
    std::size_t end = next == std::string_view::npos ? text.size() : next;
    if (close != std::string_view::npos && close < end) end = close;
    // A slice that doesn't parse is skipped. Ids keep the order of the text, and repeats stay in.
    if (auto n = db::parse_i64(text.substr(start, end - start))) out.push_back(*n);
    at = next;
  }
  return out;
}

std::string with_attachments(const Tolvet& t, std::int64_t agent_id, const std::string& text,
                             const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return text;
  // Read once, so all the ids are held against the same chat. The first id that is missing or
  // belongs elsewhere throws, and no partly extended text is returned.
  const std::int64_t current = t.db()->current_conversation(agent_id);
  std::string out = text;
  for (std::int64_t id : ids) {
    TextRow r;
    {
      auto db = t.db();
      auto s = db->prepare("SELECT conversation_id, name, kind, text, ocr FROM attachments WHERE id=?");
      s.bind_all(id);
      if (!s.step()) throw Error("no attachment #" + std::to_string(id));
      r = TextRow{s.int64(0), s.text(1), s.text(2), s.opt_text(3), s.opt_text(4)};
    }
    if (r.conversation_id != current) throw Error(r.name + " belongs to another chat");
    out += text_block(id, r);
  }
  return out;
}

std::vector<Block> picture_blocks(const Tolvet& t, std::int64_t agent_id, const std::string& text) {
  std::vector<Block> out;
  std::int64_t current = 0;
  // Unlike `with_attachments`, this leaves out what it can't look up: no current chat gives an
  // empty list, and a missing row or failed query skips just that id.
  try {
    current = t.db()->current_conversation(agent_id);
  } catch (const std::exception&) {
    return out;
  }
  for (std::int64_t id : marked_ids(text)) {
    std::int64_t conversation = 0, size = 0;
    std::string name, kind, path;
    bool has_text = false;
    try {
      auto db = t.db();
      auto s = db->prepare("SELECT conversation_id, name, kind, path, text IS NOT NULL, size FROM attachments WHERE id=?");
      s.bind_all(id);
      if (!s.step()) continue;
      conversation = s.int64(0);
      name = s.text(1);
      kind = s.text(2);
      path = s.text(3);
      has_text = s.int64(4) != 0;
      size = s.int64(5);
    } catch (const std::exception&) {
      continue;
    }
    // A marker is plain text that could name any id, so the attachment must belong to the agent's
    // current chat.
    if (conversation != current) continue;
    // A PDF goes along only when it has no text layer, as its text is otherwise already in the
    // message. One of exactly `kMostPdfBytes` still passes.
    const bool scan = kind == "pdf" && !has_text && size <= kMostPdfBytes;
    const bool picture = kind == "image" && has_text;
    if (!scan && !picture) continue;
    // Only a file inside this data home's attachments folder is ever sent.
    auto file = attach::stored_file(t.paths(), conversation, id, name, path);
    if (!file) continue;
    if (scan) {
      // A scan is sent as the stored file itself, under `Block::Image` with a PDF type. A picture
      // is sent as its stored copy, and is left out when there is none.
      out.push_back(Block::Image{file->string(), "application/pdf", name});
    } else if (auto copy = attach::stored_copy(t.paths(), *file)) {
      out.push_back(Block::Image{copy->string(), "image/jpeg", name});
    }
  }
  return out;
}

}  // namespace tolvet::chats
