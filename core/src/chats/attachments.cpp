/*
 * Takes in a file sent as base64, reads its text, records it and later finds it again on disk. The
 * size check and the reading come before the insert; then the row's id names the file, the file is
 * written, and the row gets its path. Reading back passes that path through stored_file, which
 * resolves links before comparing it with the attachments folder. Whether text and ocr are NULL
 * tells later callers what was read.
 */
#include "chats/attachments.hpp"

#include "base/error.hpp"
#include "base/paths.hpp"
#include "chats/extract.hpp"
#include "base/files.hpp"
#include "chats/files.hpp"
#include "chats/kinds.hpp"
#include "crypto/crypto.hpp"
#include "engine/engine.hpp"
#include "base/utf8.hpp"
#include "store/row.hpp"
#include "store/time.hpp"

#include <system_error>

namespace tolvet {

namespace fs = std::filesystem;

namespace attach {

void to_json(Json& j, const Attachment& a) {
  j = Json{{"id", a.id},
           {"conversation_id", a.conversation_id},
           {"agent_id", a.agent_id},
           {"name", a.name},
           {"kind", a.kind},
           {"size", a.size},
           {"readable", a.readable},
           {"read_from_scan", a.read_from_scan},
           {"created_at", a.created_at}};
}

namespace {

// canonical resolves links and fails when the folder does not exist, so a data home without it
// gives none.
std::optional<fs::path> attachments_root(const Paths& paths) {
  std::error_code ec;
  fs::path root = fs::canonical(paths.home / "attachments", ec);
  if (ec) return std::nullopt;
  return root;
}

// The real path of `p` when it is a regular file inside `root`.
std::optional<fs::path> inside(const fs::path& p, const fs::path& root) {
  std::error_code ec;
  fs::path real = fs::canonical(p, ec);
  // The comparison uses the resolved path, so a link is judged by where it points, not where it
  // sits.
  if (ec || !lies_below(real, root)) return std::nullopt;
  if (!fs::is_regular_file(fs::status(real, ec)) || ec) return std::nullopt;
  return real;
}

}  // namespace

std::optional<fs::path> stored_file(const Paths& paths, std::int64_t conversation_id, std::int64_t id,
                                    const std::string& name, const std::string& stored_path) {
  auto root = attachments_root(paths);
  if (!root) return std::nullopt;
  if (!stored_path.empty())
    if (auto real = inside(fs::path(stored_path), *root)) return real;
  // Builds the same path as attach: conversation 7, id 12 and plan.pdf give
  // attachments/7/12-plan.pdf. It goes through the same test, so a name from the row can't lead
  // out of the folder.
  return inside(*root / std::to_string(conversation_id) / (std::to_string(id) + "-" + name), *root);
}

std::optional<fs::path> stored_copy(const Paths& paths, const fs::path& stored) {
  auto root = attachments_root(paths);
  if (!root) return std::nullopt;
  return inside(model_copy(stored), *root);
}

}  // namespace attach

namespace chats {

using attach::Attachment;

attach::Attachment attach(const Tolvet& t, std::int64_t agent_id, const std::string& name, const std::string& data,
                          const platform::Converters& converters) {
  std::optional<std::string> bytes = crypto::base64_decode(data);
  if (!bytes) throw Error("that file didn't arrive whole");
  // The limit counts decoded bytes, so exactly 26214400 still passes although its base64 text is a
  // third longer.
  if (bytes->size() > attach::kMostBytes) throw Error("that file is over 25 MB");
  const std::string safe = attach::safe_name(name);
  const std::string kind(attach::kind_of(safe));

  std::optional<std::string> text;
  try {
    text = attach::extract(safe, *bytes, converters);
  } catch (const Error& e) {
    throw Error("couldn't read " + safe + ": " + e.message());
  } catch (const std::exception& e) {
    throw Error("couldn't read " + safe + ": " + e.what());
  }

  const std::int64_t conversation = t.db()->current_conversation(agent_id);
  const fs::path folder = t.paths().home / "attachments" / std::to_string(conversation);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw Error(ec.message(), {}, ec.value());

  std::optional<std::string> ocr;
  // Recognised words go in their own column and text stays NULL, which is how set_chat_model tells
  // a scan from a PDF with a text layer.
  if (!text && kind == "pdf") ocr = attach::ocr_pdf(safe, *bytes, converters);

  std::int64_t id = 0;
  {
    // The row goes in before the file because its id is part of the file name, which keeps two
    // files of one name apart.
    auto db = t.db();
    db->run(
        "INSERT INTO attachments(conversation_id, agent_id, name, kind, path, size, text, ocr, created_at) "
        "VALUES(?,?,?,?,'',?,?,?,?)",
        conversation, agent_id, safe, kind, static_cast<std::int64_t>(bytes->size()), text, ocr, db::now());
    id = db->last_insert_id();
  }

  const fs::path stored = folder / (std::to_string(id) + "-" + safe);
  write_new_file(stored, *bytes);
  // If the conversion to UTF-8 alters the path, stored_file can still rebuild it from
  // conversation, id and name.
  t.db()->run("UPDATE attachments SET path=? WHERE id=?", utf8::lossy(stored.native()), id);

  // A text that isn't NULL marks a picture as having its copy for models: attachment reports it as
  // readable and set_chat_model counts it.
  if (kind == "image" && attach::make_model_copy(stored, converters))
    t.db()->run("UPDATE attachments SET text='' WHERE id=?", id);
  return attachment(t, id);
}

attach::Attachment attachment(const Tolvet& t, std::int64_t id) {
  try {
    auto db = t.db();
    auto s = db->prepare(
        "SELECT id, conversation_id, agent_id, name, kind, size, text IS NOT NULL, created_at, ocr IS NOT NULL "
        "FROM attachments WHERE id=?");
    s.bind_all(id);
    // The fields are filled by position, so column 8 comes before column 7 to match read_from_scan
    // and created_at.
    if (s.step())
      return Attachment{s.int64(0), s.int64(1), s.int64(2), s.text(3), s.text(4),
                        s.int64(5), s.int64(6) != 0, s.int64(8) != 0, s.text(7)};
  } catch (const std::exception&) {
  }
  // A missing row and a database error both end here with the same message.
  throw Error("no such attachment");
}

std::pair<std::string, std::string> attachment_data(const Tolvet& t, std::int64_t id) {
  std::int64_t conversation = 0;
  std::string name, path;
  {
    auto db = t.db();
    auto s = db->prepare("SELECT name, path, conversation_id FROM attachments WHERE id=?");
    s.bind_all(id);
    if (!s.step()) throw db::no_rows();
    name = s.text(0);
    path = s.text(1);
    conversation = s.int64(2);
  }
  const std::string gone = name + " is no longer on this Mac";
  auto file = attach::stored_file(t.paths(), conversation, id, name, path);
  if (!file) throw Error(gone, {std::generic_category().message(ENOENT)});
  try {
    return {name, crypto::base64_encode(attach::read_file(*file, attach::kMostBytes))};
  } catch (const Error& e) {
    throw Error::wrap(gone, e);
  }
}

std::vector<attach::Attachment> chat_attachments(const Tolvet& t, std::int64_t agent_id) {
  const std::int64_t conversation = t.db()->current_conversation(agent_id);
  // The ids are collected first, so the statement and its handle are gone before attachment takes
  // a handle of its own.
  std::vector<std::int64_t> ids;
  {
    auto db = t.db();
    auto s = db->prepare("SELECT id FROM attachments WHERE conversation_id=? ORDER BY id");
    s.bind_all(conversation);
    while (s.step()) ids.push_back(s.int64(0));
  }
  std::vector<Attachment> out;
  out.reserve(ids.size());
  for (std::int64_t id : ids) out.push_back(attachment(t, id));
  return out;
}

}  // namespace chats
}  // namespace tolvet
