#pragma once

// The chat services on an engine whose turns are scripted: each turn stores the human's message and
// an answer "answer N" (N counts the turns), as a real turn would, so tests can read the chat; or
// turns run for real on the rehearsal model.
// A message "hold" keeps its turn running until `release`.

#include "chats_home.hpp"
#include "engine/events.hpp"
#include "patience.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace tolvet::testing {

class ChatTurnsTest : public ChatsHomeTest {
 protected:
  static constexpr const char* kSync = "\x01sync";

  ChatTurnsTest() {
    options.hooks.turn_runner = [this](const Tolvet& t, std::int64_t who, const MessageOrigin&,
                                       const std::string& text, const std::vector<std::int64_t>& chain,
                                       const std::optional<std::string>& model, std::stop_token stop) {
      if (text == kSync) return TurnResult::answered("");
      int n = 0;
      {
        std::unique_lock lock(mu_);
        delivered_.push_back(text);
        n = static_cast<int>(delivered_.size());
        cv_.notify_all();
        if (text == "hold") cv_.wait(lock, [&] { return released_; });
      }
      if (real_turns_) return Tolvet(t).run_turn(who, MessageOrigin::human(), text, chain, model, stop);
      if (replies_) {
        auto db = t.db();
        const std::int64_t session = db->current_session(who);
        db->add_message(session, who, "user", "human", std::nullopt, text, {Block::Text{text}});
        db->add_message(session, who, "assistant", "assistant", std::nullopt, "answer " + std::to_string(n),
                        {Block::Text{"answer " + std::to_string(n)}});
      }
      return TurnResult::answered("answer " + std::to_string(n));
    };
  }
  ~ChatTurnsTest() override {
    release();
    shut_down();
  }

  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  // Delivers a message from the human to the agent, as "say" does.
  void tell(const std::string& text) {
    Envelope e;
    e.text = text;
    e.origin = MessageOrigin::human();
    e.epoch = engine().epoch();
    engine().deliver(agent, std::move(e));
  }

  // Waits (at most the tests' patience) until `n` messages have reached the scripted turns and the
  // agent has no running turn; the texts delivered so far.
  std::vector<std::string> settle(std::size_t n) {
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, kPatience, [&] { return delivered_.size() >= n; });
    }
    // The agent takes its messages in order: once a message sent now is answered, every turn before
    // it has ended.
    auto slot = std::make_shared<ReplySlot>();
    Envelope e;
    e.text = kSync;
    e.origin = MessageOrigin::human();
    e.epoch = engine().epoch();
    e.reply = slot;
    engine().deliver(agent, std::move(e));
    if (slot->future().wait_for(kPatience) != std::future_status::ready) ADD_FAILURE() << "no answer";
    std::lock_guard lock(mu_);
    return delivered_;
  }
  // Waits until the n-th delivered message has begun its turn (the turn may still run).
  void started(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kPatience, [&] { return delivered_.size() >= n; });
  }
  std::vector<std::string> delivered() {
    std::lock_guard lock(mu_);
    return delivered_;
  }

  // Whether the events hold the `session` event before the agent starts on a new turn.
  static bool reloaded_before_turn(EventChannel::Receiver& r) {
    while (auto item = r.try_recv()) {
      const auto* e = std::get_if<Event>(&*item);
      if (!e) continue;
      if (std::holds_alternative<ev::Session>(*e)) return true;
      if (const auto* s = std::get_if<ev::AgentStateChanged>(e); s && s->state != AgentState::at_rest) return false;
    }
    return false;
  }

  std::vector<MessageRow> stored() {
    auto db = engine().db();
    return db->messages(db->current_session(agent));
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const MessageRow& m : stored()) out.push_back(m.text);
    return out;
  }
  std::int64_t session() { return engine().db()->current_session(agent); }

  bool replies_ = true;      // scripted turns store the message and their answer
  bool real_turns_ = false;  // turns run for real, on the agent's (rehearsal) model

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> delivered_;
  bool released_ = false;
};

}  // namespace tolvet::testing
