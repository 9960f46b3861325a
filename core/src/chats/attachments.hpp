#pragma once

// The attachment store: files the human sends with a chat message, kept under the data home's
// "attachments" folder (one folder per conversation, "{id}-{safe name}") and recorded in the
// `attachments` table with their kind and the text read from them once, on arrival.

#include "base/json.hpp"
#include "converters/documents.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvet {

class Tolvet;
struct Paths;

namespace attach {

// A received file as the interface and the other chat services see it.
struct Attachment {
  std::int64_t id = 0;
  std::int64_t conversation_id = 0;
  std::int64_t agent_id = 0;
  std::string name;
  std::string kind;
  std::int64_t size = 0;
  bool readable = false;        // a text was read, or a picture has its copy for models
  bool read_from_scan = false;  // words were recognised on a PDF without a text layer
  std::string created_at;
  bool operator==(const Attachment&) const = default;
};

void to_json(Json& j, const Attachment& a);

// The largest file accepted: 25 MiB.
inline constexpr std::size_t kMostBytes = 26214400;

// Where an attachment's file really is: the stored path when its real path lies inside this data
// home's "attachments" folder, else "attachments/{conversation}/{id}-{name}" here (a village
// restored from another computer); none when neither is a file inside that folder. A path read
// from the database never leads anywhere else.
std::optional<std::filesystem::path> stored_file(const Paths& paths, std::int64_t conversation_id, std::int64_t id,
                                                 const std::string& name, const std::string& stored_path);

// The picture copy of a stored file found by `stored_file`, under the same rule.
std::optional<std::filesystem::path> stored_copy(const Paths& paths, const std::filesystem::path& stored);

}  // namespace attach

namespace chats {

// Stores a file sent for the agent's current chat: decodes the base64, refuses more than 25 MiB,
// reads its text (a PDF without text is read by text recognition), records the row, writes the
// file (0600) and, for a picture, its copy for models. Nothing is stored when reading fails.
attach::Attachment attach(const Tolvet& t, std::int64_t agent_id, const std::string& name, const std::string& data,
                          const platform::Converters& converters = {});

// One attachment; "no such attachment" when there is none.
attach::Attachment attachment(const Tolvet& t, std::int64_t id);

// The safe name and the stored bytes in base64; the store's no-row error for an unknown id and
// "{name} is no longer on this Mac" when its file cannot be read.
std::pair<std::string, std::string> attachment_data(const Tolvet& t, std::int64_t id);

// The attachments of the agent's current chat, oldest first.
std::vector<attach::Attachment> chat_attachments(const Tolvet& t, std::int64_t agent_id);

}  // namespace chats
}  // namespace tolvet
