#pragma once

// Projects group a settlement's chats: each chat belongs to one project.

#include "base/json.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tolvet {

class Tolvet;

namespace chats {

// One chat of a project as the interface lists it.
struct ConversationInfo {
  std::int64_t id = 0;
  std::int64_t project_id = 0;
  std::int64_t agent_id = 0;
  std::string title;  // the stored title, else "Chat with @slug"
  std::string created_at;
};
void to_json(Json& j, const ConversationInfo& c);

// The settlement and name of an open project; "no project #{}" for a missing or archived one.
std::pair<std::int64_t, std::string> project_info(const Tolvet& t, std::int64_t project_id);
// Makes a project of the current settlement named after the first 80 characters of the trimmed name.
std::int64_t create_project(Tolvet& t, const std::string& name);
// The open projects of the current settlement, a "General" one made first when it has none.
std::vector<std::pair<std::int64_t, std::string>> projects(Tolvet& t);
// The project's chats, newest first; temporary chats are never listed.
std::vector<ConversationInfo> project_conversations(const Tolvet& t, std::int64_t project_id);

// The first `count` Unicode scalar values of a UTF-8 text (bytes that are not UTF-8 count one each).
std::string first_chars(std::string_view text, std::size_t count);
// How many Unicode scalar values a UTF-8 text holds, counted as `first_chars` counts them.
std::size_t char_count(std::string_view text);

}  // namespace chats
}  // namespace tolvet
