#include "dispatch/messages.hpp"

#include "chats/chat_model.hpp"
#include "chats/edit.hpp"
#include "chats/sessions.hpp"
#include "store/chat_items.hpp"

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
Json arm(Tolvet& t, rpc::Search&& r) {
  std::vector<Json> hits = t.db()->search_all(r.query, 30);
  return Json(std::move(hits));
}
// The session's display items, message after message, with each earning shown right after the last
// item of the message it follows (at the end when that message shows nothing).
Json arm(Tolvet& t, rpc::Chat&& r) {
  std::vector<ChatItem> items;
  std::int64_t session = 0;
  {
    auto db = t.db();
    session = r.session_id ? *r.session_id : db->current_session(r.agent_id);
    for (const MessageRow& m : db->messages(session))
      for (ChatItem& item : m.chat_items()) items.push_back(std::move(item));
    for (const Earning& e : db->earnings(session)) {
      const std::string prefix = std::to_string(e.after_message) + ":";
      auto anchor = items.end();
      for (auto it = items.end(); it != items.begin();) {
        --it;
        if (it->id.starts_with(prefix)) {
          anchor = it + 1;
          break;
        }
      }
      items.insert(anchor, model::earned_item(e.after_message, {e.goods.begin(), e.goods.end()}, e.created_at));
    }
  }
  return Json{{"session_id", session}, {"items", items}};
}
Json arm(Tolvet& t, rpc::Archive&& r) { return Json(t.db()->archive(r.agent_id, r.query)); }
Json arm(Tolvet& t, rpc::NewSession&& r) {
  chats::new_session(t, r.agent_id);
  return Json::object();
}

}  // namespace tolvet::dispatch
