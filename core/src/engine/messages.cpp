// Messages to agents: decoration, delivery onto an agent's queue, and the human's message.
#include "engine/messages.hpp"

#include "base/text.hpp"

#include "engine/engine.hpp"
#include "engine/engine_state.hpp"
#include "engine/prompts.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace tolvet {

Decorated decorate(const MessageOrigin& origin, std::string_view text, std::string_view note) {
  std::string suffix = note.empty() ? std::string() : "\n" + std::string(note);
  switch (origin.kind) {
    case MessageOrigin::Kind::human:
      return {std::nullopt, "human", "[from the human] " + std::string(text) + suffix};
    case MessageOrigin::Kind::agent:
      return {origin.slug, "from", "[from @" + origin.slug + "] " + std::string(text) + suffix};
    case MessageOrigin::Kind::system:
      break;
  }
  return {std::nullopt, "system", "[wendle] " + std::string(text) + suffix};
}

std::string_view task_origin_kind(const MessageOrigin& origin) {
  switch (origin.kind) {
    case MessageOrigin::Kind::human: return "human";
    case MessageOrigin::Kind::agent: return "agent";
    case MessageOrigin::Kind::system: break;
  }
  return "system";
}

void Tolvet::deliver(std::int64_t agent_id, Envelope e) const { try_deliver(agent_id, std::move(e)); }

bool Tolvet::try_deliver(std::int64_t agent_id, Envelope e) const {
  std::shared_ptr<ReplySlot> reply = e.reply;
  bool delivered = false;
  {
    std::lock_guard lock(s_->agents_mu);
    auto it = s_->agents.find(agent_id);
    if (it != s_->agents.end()) {
      delivered = it->second.queue->push(std::move(e));
      if (delivered) start_agent_task(*this, *s_, agent_id, it->second);
    }
  }
  if (!delivered && reply) reply->send({false, "that cottage is empty"});
  return delivered;
}

namespace {


// Splits "@name rest": the name runs to the first white-space character.
std::pair<std::string, std::string> split_name(const std::string& text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  int32_t i = 1;  // after "@"
  while (i < u.length() && !u_isUWhiteSpace(u.char32At(i))) i = u.moveIndex32(i, 1);
  std::string name, rest;
  u.tempSubStringBetween(1, i).toUTF8String(name);
  if (i < u.length()) {
    i = u.moveIndex32(i, 1);
    u.tempSubStringBetween(i).toUTF8String(rest);
  }
  return {name, std::string(text::trim(rest))};
}

}  // namespace

std::int64_t Tolvet::say_with(std::optional<std::int64_t> to, std::string_view raw,
                              const std::vector<std::int64_t>& attachments) {
  std::string said(text::trim(raw));
  if (said.empty()) throw Error("say something");
  std::int64_t town = current_tolvet();

  std::int64_t target = 0;
  std::string message;
  if (!said.starts_with("@")) {
    target = to ? *to : db()->mayor(town).id;
    message = said;
  } else {
    auto [name, rest] = split_name(said);
    auto found = db()->find_agent(town, name);
    if (!found) throw Error("nobody called @" + name + " lives here");
    if (rest.empty()) throw Error("say something after the name");
    target = found->id;
    message = rest;
  }

  // A message must reach a running agent whose cottage stands; otherwise the human would be told
  // it was sent while it was dropped.
  auto no_one_there = [&] {
    std::optional<AgentRow> row;
    try {
      row = db()->agent(target);
    } catch (const Error&) {
    }
    if (!row || row->removed_at) return Error("nobody lives in that cottage any more");
    return Error("that cottage is empty");
  };
  if (!agent_queue(target)) throw no_one_there();

  if (!agent_placed(target)) throw Error("this agent's cottage hasn't been placed in the village yet; place it first");

  const EngineHooks& h = hooks();
  if (h.with_attachments)
    message = h.with_attachments(*this, target, message, attachments);
  else if (!attachments.empty())
    throw Error("attachments can't be sent yet");

  std::int64_t mayor = db()->mayor(town).id;
  if (target == mayor)
    h.award_for_prompt(*this, town);
  else
    prompts::count_elsewhere(*db(), town);

  set_stopped(false);
  emit(ev::Run{busy(), stopped(), halted()});

  Envelope e;
  e.text = std::move(message);
  e.origin = MessageOrigin::human();
  e.epoch = epoch();
  // The agent may have been removed since the check above: then the message is not sent either.
  if (!try_deliver(target, std::move(e))) throw no_one_there();
  return target;
}

}  // namespace tolvet
