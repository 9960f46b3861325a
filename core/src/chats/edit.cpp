/*
 * Rewinds an agent's current chat to a human message and goes on from there with the same text, a
 * new text or a saved answer. last_human finds the message for retrying and for listing or
 * choosing alternatives: its row id bounds the deletions, its ordinal ties alternatives to it. The
 * three changing operations refuse while a turn runs, call forget_plan_session before they touch
 * the rows, and emit a Session event once the rows are changed. Text is sent again only after
 * that, with the database handle already released.
 */
#include "chats/edit.hpp"

#include "base/error.hpp"
#include "base/text.hpp"
#include "chats/chat_model.hpp"
#include "engine/engine.hpp"
#include "store/time.hpp"

#include <utility>

namespace tolvet::chats {

namespace {

constexpr const char* kBusy = "wait for this answer to finish, or stop it, first";

// Role and kind must both match, so a user-role row of another kind is not counted, retried or
// editable.
bool human(const MessageRow& m) { return m.role == "user" && m.kind == "human"; }

std::string dump_kept(const std::vector<Kept>& kept) {
  OJson list = OJson::array();
  for (const Kept& k : kept) list.push_back(k);
  return json::dump(list);
}

// Lets the listing go on past a saved answer that cannot be parsed: it shows with empty text.
// use_alternative calls kept_from_text directly and fails instead.
std::vector<Kept> read_kept_or_empty(std::string_view text) {
  try {
    return kept_from_text(text);
  } catch (const std::exception&) {
    return {};
  }
}

// The human's message again, as if typed now; the agent stores it and answers it in a new turn.
void send_again(const Tolvet& t, std::int64_t agent_id, std::string text) {
  Envelope e;
  e.text = std::move(text);
  e.origin = MessageOrigin::human();
  e.epoch = t.epoch();
  t.deliver(agent_id, std::move(e));
}

void refuse_while_busy(const Tolvet& t, std::int64_t agent_id) {
  if (t.current_turn(agent_id)) throw Error(kBusy);
}

}  // namespace

void to_json(OJson& j, const Kept& k) {
  j = OJson::object();
  j["role"] = k.role;
  j["kind"] = k.kind;
  j["peer"] = k.peer ? OJson(*k.peer) : OJson(nullptr);
  j["text"] = k.text;
  OJson blocks = OJson::array();
  for (const Block& b : k.blocks) blocks.push_back(b);
  j["blocks"] = std::move(blocks);
}

// One bad item fails the whole list, so no half-read answer comes back. Role, kind, text and
// blocks are required; a missing peer reads the same as null.
std::vector<Kept> kept_from_text(std::string_view text) {
  const Json list = json::parse(text);
  if (!list.is_array()) throw Error("a saved answer is not a list of messages");
  std::vector<Kept> out;
  for (const Json& item : list) {
    if (!item.is_object()) throw Error("a saved message is not an object");
    auto text_member = [&](const char* name) {
      auto it = item.find(name);
      if (it == item.end() || !it->is_string()) throw Error(std::string("a saved message has no ") + name);
      return it->get<std::string>();
    };
    Kept k;
    k.role = text_member("role");
    k.kind = text_member("kind");
    k.text = text_member("text");
    if (auto it = item.find("peer"); it != item.end() && !it->is_null()) {
      if (!it->is_string()) throw Error("a saved message has a peer that is not text");
      k.peer = it->get<std::string>();
    }
    auto blocks = item.find("blocks");
    if (blocks == item.end() || !blocks->is_array()) throw Error("a saved message has no blocks");
    k.blocks = blocks_from_json(*blocks);
    out.push_back(std::move(k));
  }
  return out;
}

void to_json(Json& j, const Alternative& a) {
  j = Json{{"id", a.id}, {"text", a.text}, {"created_at", a.created_at}};
}

LastHuman last_human(const Tolvet& t, std::int64_t agent_id) {
  refuse_while_busy(t, agent_id);
  auto db = t.db();
  db->agent(agent_id);
  LastHuman last;
  last.session = db->current_session(agent_id);
  std::int64_t count = 0;
  const MessageRow* found = nullptr;
  // The list stays in a local because found points into it until the fields are copied out.
  const std::vector<MessageRow> messages = db->messages(last.session);
  for (const MessageRow& m : messages) {
    if (!human(m)) continue;
    found = &m;
    ++count;
  }
  if (!found) throw Error("there's nothing to try again yet");
  last.id = found->id;
  // A position, not a row id: the third human message has ordinal 2, and after try_again deletes
  // and resends it, it is the third again, so its alternatives still match.
  last.ordinal = count - 1;
  last.text = found->text;
  return last;
}

// Both callers run this inside their own transaction. The rows are read before they are deleted,
// and message_id itself stays; try_again removes it separately.
std::vector<Kept> cut_after(Db& db, std::int64_t session_id, std::int64_t message_id) {
  auto tx = db.transaction();
  std::vector<Kept> cut;
  for (MessageRow& m : db.messages(session_id))
    if (m.id > message_id)
      cut.push_back(Kept{std::move(m.role), std::move(m.kind), std::move(m.peer), std::move(m.text),
                         std::move(m.blocks)});
  db.run("DELETE FROM messages WHERE session_id=? AND id>?", session_id, message_id);
  tx.commit();
  return cut;
}

void try_again(const Tolvet& t, std::int64_t agent_id) {
  const LastHuman last = last_human(t, agent_id);
  // The coding-agent program forgets first: should that fail, the chat is still as it was.
  forget_plan_session(t, agent_id, last.session);
  {
    auto db = t.db();
    auto tx = db->transaction();
    const std::vector<Kept> cut = cut_after(*db, last.session, last.id);
    if (!cut.empty())
      db->run("INSERT INTO alternatives(session_id, anchor, messages, created_at) VALUES(?,?,?,?)", last.session,
              last.ordinal, dump_kept(cut), tolvet::db::now());
    // send_again has the message stored afresh, so leaving this row would show it twice.
    db->run("DELETE FROM messages WHERE id=?", last.id);
    tx.commit();
  }
  t.emit(ev::Session{agent_id});
  send_again(t, agent_id, last.text);
}

std::vector<Alternative> alternatives(const Tolvet& t, std::int64_t agent_id) {
  const LastHuman last = last_human(t, agent_id);
  std::vector<Alternative> out;
  auto db = t.db();
  auto s = db->prepare("SELECT id, messages, created_at FROM alternatives WHERE session_id=? AND anchor=? ORDER BY id");
  s.bind_all(last.session, last.ordinal);
  while (s.step()) {
    Alternative a;
    a.id = s.int64(0);
    a.created_at = s.text(2);
    // The last assistant message with visible text wins: of "Looking" and then "Done", the listing
    // shows "Done".
    for (const Kept& k : read_kept_or_empty(s.text(1)))
      if (k.role == "assistant" && !text::trim(k.text).empty()) a.text = k.text;
    out.push_back(std::move(a));
  }
  return out;
}

void use_alternative(const Tolvet& t, std::int64_t agent_id, std::int64_t alternative_id) {
  const LastHuman last = last_human(t, agent_id);
  auto chosen_text = [&](Db& db) {
    try {
      auto text = db.one<std::string>("SELECT messages FROM alternatives WHERE id=? AND session_id=? AND anchor=?",
                                      alternative_id, last.session, last.ordinal);
      if (text) return *text;
    } catch (const std::exception&) {
    }
    throw Error("that alternative isn't for this message");
  };
  // This first read only checks the id, so a wrong one fails before the plan session is forgotten.
  // The handle is released in between, hence the second read inside the transaction.
  chosen_text(*t.db());
  forget_plan_session(t, agent_id, last.session);
  {
    auto db = t.db();
    auto tx = db->transaction();
    const std::string saved = chosen_text(*db);
    // Parsed before anything is cut, so a malformed alternative throws while the shown answer is
    // still in place.
    const std::vector<Kept> chosen = kept_from_text(saved);
    const std::vector<Kept> shown = cut_after(*db, last.session, last.id);
    // The row takes over the answer being replaced; with no shown answer to keep, it is deleted,
    // as its content moves back into the chat.
    if (!shown.empty())
      db->run("UPDATE alternatives SET messages=?, created_at=? WHERE id=?", dump_kept(shown), tolvet::db::now(),
              alternative_id);
    else
      db->run("DELETE FROM alternatives WHERE id=?", alternative_id);
    for (const Kept& k : chosen) db->add_message(last.session, agent_id, k.role, k.kind, k.peer, k.text, k.blocks);
    tx.commit();
  }
  t.emit(ev::Session{agent_id});
}

Json edit_message(const Tolvet& t, std::int64_t agent_id, std::int64_t message_id, const std::string& text,
                  bool confirm) {
  refuse_while_busy(t, agent_id);
  std::int64_t session = 0;
  std::int64_t later = 0;
  {
    auto db = t.db();
    db->agent(agent_id);
    session = db->current_session(agent_id);
    const std::vector<MessageRow> messages = db->messages(session);
    const MessageRow* edited = nullptr;
    for (const MessageRow& m : messages) {
      if (m.id == message_id) edited = &m;
      // Counts only what follows the message: with ids 10 to 13 and 11 edited, later is 2 although
      // the delete below takes 3 rows.
      if (m.id > message_id) ++later;
    }
    if (!edited) throw Error("that message isn't in this chat");
    if (!human(*edited)) throw Error("only your own messages can be edited");
  }
  if (!confirm) return Json{{"confirm_needed", later > 0}, {"would_remove", later}};
  if (text::trim(text).empty()) throw Error("an edited message can't be empty");
  forget_plan_session(t, agent_id, session);
  // Unlike cut_after this includes the message itself, and the removed rows are not saved as an
  // alternative.
  t.db()->run("DELETE FROM messages WHERE session_id=? AND id>=?", session, message_id);
  t.emit(ev::Session{agent_id});
  send_again(t, agent_id, text);
  return Json{{"removed", later}};
}

}  // namespace tolvet::chats
