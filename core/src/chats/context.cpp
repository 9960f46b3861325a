/*
 * Shares conversations, library notes and attachments of one project with another, and adds them
 * to the messages of the receiving project's agents. share_context stores the item list and, for a
 * snapshot, the text as it was; with_shared_context later joins the shares not yet revoked,
 * reading ongoing ones anew. share_item_text serves snapshots, live text and labels alike, so its
 * ownership checks run on each of these reads. A fingerprint kept per session decides whether a
 * message carries the shared text again.
 */
#include "chats/context.hpp"

#include "base/error.hpp"
#include "base/text.hpp"
#include "chats/projects.hpp"
#include "engine/engine.hpp"
#include "store/time.hpp"
#include "store/work.hpp"

namespace tolvet {

// A text of exactly count characters stays whole. The mark is added on top of the limit, so a cut
// text is a little longer than count.
std::string context::clip(std::string_view text, std::size_t count) {
  if (chats::char_count(text) <= count) return std::string(text);
  return chats::first_chars(text, count) + "\n[… cut off]";
}

namespace chats {

namespace {

constexpr std::size_t kItemChars = 20000;
// Limits all shares together, after kItemChars has limited each item. Three full items of 20000
// plus their headings already pass 60000, so the end of the third is cut.
constexpr std::size_t kContextChars = 60000;

// One malformed entry empties the whole list instead of leaving part of it. The id must be a JSON
// integer, so 5 is accepted and 5.5 is not.
std::vector<ShareItem> items_or_none(const std::string& text) {
  std::vector<ShareItem> out;
  auto list = json::try_parse(text);
  if (!list || !list->is_array()) return out;
  for (const Json& v : *list) {
    if (!v.is_object()) return {};
    auto kind = v.find("kind");
    auto id = v.find("id");
    if (kind == v.end() || !kind->is_string() || id == v.end() || !id->is_number_integer()) return {};
    out.push_back(ShareItem{kind->get<std::string>(), id->get<std::int64_t>()});
  }
  return out;
}

std::string items_text(const std::vector<ShareItem>& items) {
  OJson list = OJson::array();
  for (const ShareItem& i : items) list.push_back(i);
  return json::dump(list);
}

// Trimming comes first, so blank space around the body doesn't use up its limit. The title is not
// counted.
std::string section_of(const std::string& title, const std::string& body) {
  return "### " + title + "\n" + context::clip(text::trim(body), kItemChars) + "\n\n";
}

// The chat as "Human: ..." / "Agent: ..." lines. Every use cuts the body to kItemChars characters, so
// reading stops once the body is longer than that (it always ends in a line that is not blank).
std::string conversation_body(const Tolvet& t, std::int64_t session) {
  auto db = t.db();
  auto s = db->prepare(
      "SELECT kind, text FROM messages WHERE session_id=? AND kind IN ('human','assistant','from') ORDER BY id");
  s.bind_all(session);
  std::string body;
  std::size_t chars = 0;
  while (s.step()) {
    const std::string kind = s.text(0);
    const std::string text = s.text(1);
    const std::string_view said = text::trim(text);
    if (said.empty()) continue;
    std::string line = body.empty() ? "" : "\n";
    // Both other kinds in the query, "assistant" and "from", are shown as the agent.
    line += kind == "human" ? "Human: " : "Agent: ";
    line += said;
    body += line;
    chars += char_count(line);
    // The body must be longer than the limit, not equal to it: at exactly 20000 characters clip
    // would add no mark, and the messages left unread would go unnoticed.
    if (chars > kItemChars) break;
  }
  return body;
}

}  // namespace

void to_json(Json& j, const ShareItem& i) { j = Json{{"kind", i.kind}, {"id", i.id}}; }
void to_json(OJson& j, const ShareItem& i) {
  j = OJson::object();
  j["kind"] = i.kind;
  j["id"] = i.id;
}

void to_json(Json& j, const ContextShare& s) {
  j = Json{{"id", s.id},
           {"from_project", s.from_project},
           {"from_name", s.from_name},
           {"to_project", s.to_project},
           {"to_name", s.to_name},
           {"mode", s.mode},
           {"items", s.items},
           {"labels", s.labels},
           {"created_at", s.created_at},
           {"revoked_at", json::opt(s.revoked_at)}};
}

// Answers the title and text of one item, or throws when it is missing or doesn't belong with
// from_project. Because the test runs on every call, a conversation that has moved to another
// project stops being readable through an older ongoing share.
std::pair<std::string, std::string> share_item_text(const Tolvet& t, std::int64_t from_project, const ShareItem& item) {
  const std::int64_t town = project_info(t, from_project).first;
  const std::string id = std::to_string(item.id);
  if (item.kind == "conversation") {
    std::int64_t session = 0;
    std::string title;
    {
      auto db = t.db();
      // An empty title becomes "Chat with @" and the agent's slug. The inner join means a
      // conversation whose agent row is gone counts as not found.
      auto s = db->prepare(
          "SELECT c.project_id, c.session_id, COALESCE(NULLIF(c.title,''), 'Chat with @' || a.slug), c.temporary "
          "FROM conversations c JOIN agents a ON a.id=c.agent_id WHERE c.id=?");
      s.bind_all(item.id);
      if (!s.step()) throw Error("no conversation #" + id);
      if (s.int64(0) != from_project) throw Error("conversation #" + id + " isn't in that project");
      if (s.int64(3) != 0) throw Error("a temporary chat can't be shared");
      session = s.int64(1);
      title = s.text(2);
    }
    return {"Conversation: " + title, conversation_body(t, session)};
  }
  if (item.kind == "note") {
    const auto note = t.db()->library_get(item.id);
    if (!note) throw Error("no library note #" + id);
    // A note is tied to a village, not a project, so it is compared with the village of
    // from_project.
    if (note->tolvet_id != town) throw Error("library note #" + id + " is from another village");
    return {"Library note: " + note->title, note->body};
  }
  if (item.kind == "attachment") {
    auto db = t.db();
    auto s = db->prepare(
        "SELECT c.project_id, a.name, a.text, a.kind FROM attachments a JOIN conversations c "
        "ON c.id=a.conversation_id WHERE a.id=?");
    s.bind_all(item.id);
    if (!s.step()) throw Error("no attachment #" + id);
    if (s.int64(0) != from_project) throw Error("attachment #" + id + " isn't in that project");
    const auto text = s.opt_text(2);
    // On a picture, a text that isn't NULL only says that a copy for models exists, so there are
    // no words to share.
    const bool as_text = text && s.text(3) != "image";
    return {"File: " + s.text(1), as_text ? *text : "(this file's contents can't be shared as text)"};
  }
  throw Error("can't share a " + item.kind + "; share a conversation, note or attachment");
}

// The first item that can't be read throws, unlike in with_shared_context, where such an item is
// skipped.
std::string share_text(const Tolvet& t, std::int64_t from_project, const std::vector<ShareItem>& items) {
  std::string out;
  for (const ShareItem& item : items) {
    auto [title, body] = share_item_text(t, from_project, item);
    out += section_of(title, body);
  }
  return out;
}

ContextShare share_context(Tolvet& t, std::int64_t from_project, std::int64_t to_project,
                           const std::vector<ShareItem>& items, const std::string& mode) {
  if (mode != "snapshot" && mode != "ongoing") throw Error("share a snapshot, or ongoing access");
  if (from_project == to_project) throw Error("choose a different project to share with");
  if (items.empty()) throw Error("choose something to share");
  const std::int64_t from_town = project_info(t, from_project).first;
  const std::int64_t to_town = project_info(t, to_project).first;
  if (from_town != to_town) throw Error("projects can share only within one village");
  // Built for both modes: an ongoing share doesn't store it, but an item that can't be shared
  // throws here, before the row is inserted.
  const std::string text = share_text(t, from_project, items);
  std::optional<std::string> snapshot;
  if (mode == "snapshot") snapshot = text;
  std::int64_t id = 0;
  {
    auto db = t.db();
    db->run(
        "INSERT INTO context_shares(from_project, to_project, mode, items, snapshot, created_at) "
        "VALUES(?,?,?,?,?,?)",
        from_project, to_project, mode, items_text(items), snapshot, tolvet::db::now());
    id = db->last_insert_id();
  }
  return context_share(t, id);
}

ContextShare context_share(const Tolvet& t, std::int64_t share_id) {
  ContextShare share;
  share.id = share_id;
  {
    auto db = t.db();
    auto s = db->prepare(
        "SELECT from_project, to_project, mode, items, created_at, revoked_at FROM context_shares WHERE id=?");
    s.bind_all(share_id);
    if (!s.step()) throw Error("no such share");
    share.from_project = s.int64(0);
    share.to_project = s.int64(1);
    share.mode = s.text(2);
    share.items = items_or_none(s.text(3));
    share.created_at = s.text(4);
    share.revoked_at = s.opt_text(5);
  }
  // Each item gets exactly one label, in the same order; one that can't be read any more shows as
  // "note #5 (gone)".
  for (const ShareItem& item : share.items) {
    try {
      share.labels.push_back(share_item_text(t, share.from_project, item).first);
    } catch (const std::exception&) {
      share.labels.push_back(item.kind + " #" + std::to_string(item.id) + " (gone)");
    }
  }
  auto name = [&](std::int64_t project) {
    try {
      return project_info(t, project).second;
    } catch (const std::exception&) {
      return std::string("(archived project)");
    }
  };
  share.from_name = name(share.from_project);
  share.to_name = name(share.to_project);
  return share;
}

std::vector<ContextShare> context_shares(Tolvet& t, std::optional<std::int64_t> project_id) {
  const std::int64_t town = t.current_tolvet();
  std::vector<std::int64_t> ids;
  {
    auto db = t.db();
    // Testing the village of to_project is enough, since share_context accepts only projects of
    // one village. A project_id of none binds NULL to ?2 and lifts the project filter.
    auto s = db->prepare(
        "SELECT s.id FROM context_shares s JOIN projects p ON p.id=s.to_project WHERE p.tolvet_id=?1 "
        "AND (?2 IS NULL OR s.from_project=?2 OR s.to_project=?2) ORDER BY s.id DESC");
    s.bind_all(town, project_id);
    while (s.step()) ids.push_back(s.int64(0));
  }
  std::vector<ContextShare> out;
  for (std::int64_t id : ids) out.push_back(context_share(t, id));
  return out;
}

ContextShare revoke_context_share(Tolvet& t, std::int64_t share_id) {
  // Called for its error: an unknown id throws "no such share" before the update.
  context_share(t, share_id);
  // The NULL test keeps the first time of revoking when a share is revoked twice.
  t.db()->run("UPDATE context_shares SET revoked_at=? WHERE id=? AND revoked_at IS NULL", tolvet::db::now(),
              share_id);
  return context_share(t, share_id);
}

std::string with_shared_context(const Tolvet& t, std::int64_t agent_id, std::int64_t session_id,
                                const std::string& text) {
  const std::int64_t project = t.agent_project(agent_id);
  struct Row {
    std::int64_t from;
    std::string mode;
    std::string items;
    std::optional<std::string> snapshot;
  };
  std::vector<Row> rows;
  {
    auto db = t.db();
    auto s = db->prepare(
        "SELECT id, from_project, mode, items, snapshot FROM context_shares WHERE to_project=? AND revoked_at IS "
        "NULL ORDER BY id");
    s.bind_all(project);
    while (s.step()) rows.push_back(Row{s.int64(1), s.text(2), s.text(3), s.opt_text(4)});
  }
  std::string all;
  for (const Row& row : rows) {
    std::string name;
    try {
      name = project_info(t, row.from).second;
    } catch (const std::exception&) {
      name = "another project";
    }
    std::string body;
    // A snapshot row without stored text falls through to reading its items live.
    if (row.mode == "snapshot" && row.snapshot) {
      body = *row.snapshot;
    } else {
      for (const ShareItem& item : items_or_none(row.items)) {
        try {
          auto [title, item_body] = share_item_text(t, row.from, item);
          body += section_of(title, item_body);
        } catch (const std::exception&) {
          // A deleted or moved item drops out without notice.
        }
      }
    }
    const char* label = row.mode == "snapshot" ? "a copy taken when it was shared" : "kept up to date";
    // The heading is added even when no item could be read, so the joined text is empty only when
    // no unrevoked share is left.
    all += "## Shared from the project \"" + name + "\" (" + label + ")\n\n" + body;
  }
  // The fingerprint is taken after the cut, so a change beyond the limit doesn't count as a
  // change.
  const std::string shared = context::clip(text::trim(all), kContextChars);
  const std::string print = shared.empty() ? std::string() : work::fingerprint(shared);
  // The key holds the session id, so a new session has seen nothing yet and gets the full text
  // once.
  const std::string key = "ctxshare:" + std::to_string(session_id);
  const std::string seen = t.db()->kv_get(key).value_or("");
  // Also covers the plain case: nothing shared now and nothing seen before are both empty, and the
  // message goes out unchanged.
  if (seen == print) return text;
  t.db()->kv_set(key, print);
  // Reached only if this session had seen shared text. The empty fingerprint just stored keeps the
  // notice from repeating, and a later share is introduced as new.
  if (shared.empty())
    return text + "\n\n[The context other projects shared with this one has been withdrawn. Don't use it any more.]";
  if (seen.empty())
    return text + "\n\n[Context the human shared with this project from other projects. Use it where it helps.]\n" +
           shared + "\n[End of shared context]";
  // The whole shared text is sent again, not just the difference, because the note tells the model
  // to drop whatever is no longer in it.
  return text +
         "\n\n[The context shared with this project has changed. This replaces what was shared before; anything no "
         "longer here is withdrawn.]\n" +
         shared + "\n[End of shared context]";
}

}  // namespace chats
}  // namespace tolvet
