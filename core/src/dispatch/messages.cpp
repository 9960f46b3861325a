#include "dispatch/messages.hpp"

#include "chats/chat_model.hpp"
#include "chats/edit.hpp"
#include "chats/sessions.hpp"
#include "crypto/crypto.hpp"
#include "engine/readers.hpp"
#include "store/chat_window.hpp"
#include "store/chat_items.hpp"

#include <map>
#include <string>
#include <vector>

namespace tolvet::dispatch {

Json arm(Tolvet& t, rpc::Say&& r) {
  std::vector<std::int64_t> attachments = r.attachments.value_or(std::vector<std::int64_t>{});
  return Json{{"agent_id", t.say_with(r.agent_id, r.text, attachments)}};
}
Json arm(Tolvet& t, rpc::TryAgain&& r) {
  chats::try_again(t, r.agent_id);
  return Json::object();
}
Json arm(Tolvet& t, rpc::Alternatives&& r) { return Json(chats::alternatives(t, r.agent_id)); }
Json arm(Tolvet& t, rpc::UseAlternative&& r) {
  chats::use_alternative(t, r.agent_id, r.alternative_id);
  return Json::object();
}
Json arm(Tolvet& t, rpc::EditMessage&& r) {
  return chats::edit_message(t, r.agent_id, r.message_id, r.text, r.confirm.value_or(false));
}
Json arm(Tolvet& t, rpc::SetChatModel&& r) { return Json{{"limits", chats::set_chat_model(t, r.agent_id, r.model)}}; }
Json arm(Tolvet& t, rpc::StopTask&& r) {
  std::optional<std::int64_t> task = r.task_id;
  if (!task && r.agent_id) task = t.current_task(*r.agent_id);
  if (!task) throw Error("that agent isn't working on anything");
  return Json{{"stopped", t.stop_task(*task)}};
}
Json arm(Tolvet& t, rpc::NewChat&& r) {
  const bool temporary = r.temporary.value_or(false);
  const std::int64_t conversation = chats::new_chat(t, r.agent_id, r.project_id, temporary);
  t.emit(ev::Session{r.agent_id});
  return Json{{"conversation_id", conversation}, {"retained", temporary ? Json(chats::kRetained) : Json(nullptr)}};
}
// Searches read on a connection of their own, never holding the engine's one, and stop at their time.
Json arm(Tolvet& t, rpc::Search&& r) {
  std::vector<Json> hits = reader(t)->search_all(r.query, 30);
  return Json(std::move(hits));
}
// The session's display items, message after message, with each earning shown right after the last
// item of the message it follows (a later earning of the same message before an earlier one), or at
// the end when that message shows nothing. A long session shows its newest messages only, after a
// line that says so; a long message shows the head of its text and its whole size (`message_part`
// gives the rest), counted by its head, so the messages before it still fit. They are read on a
// connection of their own, so the engine's stays free.
Json arm(Tolvet& t, rpc::Chat&& r) {
  const std::int64_t session = r.session_id ? *r.session_id : t.db()->current_session(r.agent_id);
  db::MessageWindow window;
  std::vector<Earning> earned;
  // Older messages were left out before the first one shown (there is always one then).
  bool cut = false;
  {
    auto lease = reader(t);
    Tx snapshot(*lease);
    window = db::newest_messages(*lease, session, kChatMessages, kChatBytes);
    cut = window.earlier && !window.rows.empty();
    earned = cut ? db::earnings_from(*lease, session, window.rows.front().id) : lease->earnings(session);
    snapshot.commit();
  }
  std::map<std::int64_t, std::vector<ChatItem>> shown;
  std::size_t count = 0;
  for (const MessageRow& m : window.rows) {
    const auto clipped = window.clipped.find(m.id);
    std::vector<ChatItem> items =
        clipped == window.clipped.end() ? m.chat_items() : std::vector{model::clipped_item(m, clipped->second)};
    count += items.size();
    if (!items.empty()) shown.emplace(m.id, std::move(items));
  }
  std::map<std::int64_t, std::vector<ChatItem>> after;
  std::vector<ChatItem> tail;
  for (const Earning& e : earned) {
    ChatItem item = model::earned_item(e.after_message, {e.goods.begin(), e.goods.end()}, e.created_at);
    if (shown.contains(e.after_message)) {
      auto& list = after[e.after_message];
      list.insert(list.begin(), std::move(item));
    } else {
      tail.push_back(std::move(item));
    }
  }
  std::vector<ChatItem> items;
  items.reserve(count + earned.size() + 1);
  if (cut) {
    const MessageRow& first = window.rows.front();
    items.push_back(ChatItem{"earlier:" + std::to_string(first.id), first.created_at, "system", std::nullopt,
                             std::string(kEarlierNotShown), false});
  }
  for (const MessageRow& m : window.rows) {
    auto it = shown.find(m.id);
    if (it == shown.end()) continue;
    for (ChatItem& item : it->second) items.push_back(std::move(item));
    if (auto a = after.find(m.id); a != after.end())
      for (ChatItem& item : a->second) items.push_back(std::move(item));
  }
  for (ChatItem& item : tail) items.push_back(std::move(item));
  return Json{{"session_id", session}, {"items", items}};
}
// One stretch of a message's whole text, the bytes in base64, read on a connection of its own.
Json arm(Tolvet& t, rpc::MessagePart&& r) {
  if (r.offset && *r.offset < 0) throw Error("the offset can't be negative");
  const std::int64_t from = r.offset.value_or(0);
  std::optional<db::MessagePiece> piece = db::message_piece(*reader(t), r.message_id, from, kMessagePart);
  if (!piece) throw Error("that message is no longer stored");
  const std::int64_t to = from + static_cast<std::int64_t>(piece->bytes.size());
  return Json{{"data", crypto::base64_encode(piece->bytes)},
              {"name", "message-" + std::to_string(r.message_id) + ".txt"},
              {"next", to < piece->size ? Json(to) : Json(nullptr)},
              {"size", piece->size}};
}
Json arm(Tolvet& t, rpc::Archive&& r) { return Json(reader(t)->archive(r.agent_id, r.query)); }
Json arm(Tolvet& t, rpc::NewSession&& r) {
  chats::new_session(t, r.agent_id);
  return Json::object();
}

}  // namespace tolvet::dispatch
