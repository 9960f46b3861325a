#pragma once

#include "engine/engine.hpp"
#include "engine/envelope.hpp"
#include "engine_home.hpp"
#include "event_drain.hpp"
#include "patience.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolvet::testing {

// The messages agents were given, recorded by a scripted turn runner in the order their turns
// began. Each turn answers what `answer` gives (by default "re: " and the text).
struct Inbox {
  struct Item {
    std::int64_t agent = 0;
    MessageOrigin origin;
    std::string text;
    std::vector<std::int64_t> chain;
    std::optional<std::string> model;
  };
  std::function<TurnResult(const Tolvet&, const Item&, std::stop_token)> answer =
      [](const Tolvet&, const Item& i, std::stop_token) { return TurnResult::answered("re: " + i.text); };

  // The hook to put into `EngineHooks::turn_runner`.
  auto runner() {
    return [this](const Tolvet& t, std::int64_t agent, const MessageOrigin& origin, const std::string& text,
                  const std::vector<std::int64_t>& chain, const std::optional<std::string>& model,
                  std::stop_token stop) {
      Item item{agent, origin, text, chain, model};
      {
        std::lock_guard lock(mu);
        items.push_back(item);
      }
      cv.notify_all();
      return answer(t, item, stop);
    };
  }
  // Waits (at most the tests' patience) until `n` turns have begun; the items so far.
  std::vector<Item> wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, kPatience, [&] { return items.size() >= n; });
    return items;
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Item> items;
};

// An engine on a temporary data home (`EngineHomeTest`) with helpers for tests of agents at work.
class AgentsHomeTest : public EngineHomeTest {
 protected:
  // Opens the engine after `change` has adjusted the options.
  Tolvet& open(const std::function<void(EngineOptions&)>& change = {}) {
    if (change) change(options);
    return engine();
  }

  std::int64_t town() { return engine().current_tolvet(); }
  AgentRow mayor() {
    const std::int64_t place = town();
    return engine().db()->mayor(place);
  }
  AgentRow agent(std::int64_t id) { return engine().db()->agent(id); }
  // A new agent of the current settlement with the given tool families, on the rehearsal model.
  AgentRow hire(const std::string& slug,
                const std::vector<std::string>& families = {"mail", "library", "notes", "petition"}) {
    const std::int64_t place = town();
    return agent(engine().create_agent(place, slug, "helps out", "", std::string("rehearsal"), families));
  }
  std::vector<MessageRow> stored(std::int64_t agent_id) {
    auto db = engine().db();
    return db->messages(db->current_session(agent_id));
  }
  // Waits until the agent has dealt with everything sent to it before: a message of another sender
  // queued behind them is answered.
  void wait_drained(std::int64_t agent_id) {
    Envelope e;
    e.reply = std::make_shared<ReplySlot>();
    e.text = "marker";
    e.origin = MessageOrigin::system();
    e.epoch = engine().epoch();
    auto slot = e.reply;
    engine().deliver(agent_id, std::move(e));
    ASSERT_EQ(slot->future().wait_for(kPatience), std::future_status::ready);
  }
};

}  // namespace tolvet::testing
