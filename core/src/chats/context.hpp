#pragma once

// Context sharing between projects: one project lets another see chosen chats, library notes and
// attached files, as a copy taken once ("snapshot") or kept up to date ("ongoing"). The agents of
// the receiving project are given the shared text once per change and chat session.

#include "base/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvet {

class Tolvet;

namespace context {
// The text cut to `count` characters, the cut marked with the line "[… cut off]".
std::string clip(std::string_view text, std::size_t count);
}  // namespace context

namespace chats {

// One shared item: "conversation", "note" or "attachment", and its id.
struct ShareItem {
  std::string kind;
  std::int64_t id = 0;
  bool operator==(const ShareItem&) const = default;
};
void to_json(Json& j, const ShareItem& i);
void to_json(OJson& j, const ShareItem& i);

// A share as the interface sees it.
struct ContextShare {
  std::int64_t id = 0;
  std::int64_t from_project = 0;
  std::string from_name;
  std::int64_t to_project = 0;
  std::string to_name;
  std::string mode;
  std::vector<ShareItem> items;
  std::vector<std::string> labels;  // each item's title, or "{kind} #{id} (gone)"
  std::string created_at;
  std::optional<std::string> revoked_at;
};
void to_json(Json& j, const ContextShare& s);

// The title and body of one item, checked against the sharing project.
std::pair<std::string, std::string> share_item_text(const Tolvet& t, std::int64_t from_project, const ShareItem& item);
// "### {title}\n{body}\n\n" for each item in order, each body trimmed and cut to 20000 characters.
std::string share_text(const Tolvet& t, std::int64_t from_project, const std::vector<ShareItem>& items);

ContextShare share_context(Tolvet& t, std::int64_t from_project, std::int64_t to_project,
                           const std::vector<ShareItem>& items, const std::string& mode);
ContextShare context_share(const Tolvet& t, std::int64_t share_id);
// The current settlement's shares, newest first; with a project, those it takes part in.
std::vector<ContextShare> context_shares(Tolvet& t, std::optional<std::int64_t> project_id);
ContextShare revoke_context_share(Tolvet& t, std::int64_t share_id);

// The message with what other projects share with the agent's project: the whole shared context
// the first time and whenever it changes in this session, a withdrawal notice once it is all gone,
// else the message unchanged.
std::string with_shared_context(const Tolvet& t, std::int64_t agent_id, std::int64_t session_id,
                                const std::string& text);

}  // namespace chats
}  // namespace tolvet
