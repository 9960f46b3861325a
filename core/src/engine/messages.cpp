// Messages to agents: decoration, delivery onto an agent's queue, and the human's message.
#include "engine/messages.hpp"

#include "base/text.hpp"

#include "engine/engine.hpp"
#include "engine/engine_state.hpp"
#include "engine/local_first.hpp"
#include "engine/origin.hpp"
#include "engine/paused.hpp"
#include "engine/prompts.hpp"
#include "store/inbox.hpp"

#include <sqlite3.h>

#include <cstdio>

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

  // Stored before anything else happens and before the answer: a message answered as accepted is
  // never lost, also when the program stops right after. While the wendle is halted it goes straight
  // to paused work, within the sender's share of it.
  const MessageOrigin human = MessageOrigin::human();
  const std::string sender = origin_key(human);
  std::optional<std::int64_t> waiting;
  const bool paused = halted();
  try {
    // A long write: the requests of this computer's callers under way go first.
    auto g = store_after_local_turns(*this);
    if (paused) {
      if (!keep_paused(*g, target, std::nullopt, sender, message, {}, boot_id()))
        throw Error(
            "the wendle is paused and keeps no more paused work from this sender; this message was not kept: send it "
            "again after the reset");
    } else {
      const auto size = static_cast<std::int64_t>(message.size());
      if (size > kWaitingPerSender || inbox::bytes_from(*g, sender) > kWaitingPerSender - size)
        throw Error(
            "too much of what you sent is still waiting for the agents; wait until they catch up, then send this "
            "again");
      waiting = inbox::add(*g, target, sender, message);
    }
  } catch (const Error& e) {
    if ((e.code() & 0xff) == SQLITE_FULL)
      throw Error("the disk is full, so this message was not kept; free some space and send it again");
    throw;
  }

  // The message is accepted from here on: what follows may fail (a full disk) without unsaying it.
  try {
    std::int64_t mayor = db()->mayor(town).id;
    if (target == mayor)
      h.award_for_prompt(*this, town);
    else
      prompts::count_elsewhere(*db(), town);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "a message's prompt not counted: %s\n", e.what());
  }

  set_stopped(false);
  emit(ev::Run{busy(), stopped(), halted()});

  if (paused) {
    try {
      note_while_halted(target, human, message, true);
    } catch (const std::exception&) {
    }
    return target;
  }

  Envelope e;
  e.text = std::move(message);
  e.origin = human;
  e.epoch = epoch();
  e.inbox = waiting;
  // The agent may have been removed since the check above: then the message is not sent either.
  if (!try_deliver(target, std::move(e))) {
    try {
      inbox::remove(*db(), *waiting);
    } catch (const std::exception&) {
    }
    throw no_one_there();
  }
  return target;
}

std::size_t Tolvet::deliver_waiting() {
  std::size_t delivered = 0;
  for (inbox::Waiting& w : inbox::all(*db())) {
    Envelope e;
    e.origin = origin_from_key(w.origin).value_or(MessageOrigin::system());
    e.text = std::move(w.text);
    e.epoch = epoch();
    e.inbox = w.id;
    if (try_deliver(w.agent_id, std::move(e))) {
      ++delivered;
      continue;
    }
    try {
      inbox::remove(*db(), w.id);
    } catch (const std::exception&) {
    }
  }
  return delivered;
}

}  // namespace tolvet
