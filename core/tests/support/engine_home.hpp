#pragma once

#include "engine/engine.hpp"
#include "engine/events.hpp"
#include "temp_home.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tolvet::testing {

// An engine on a temporary data home, on the offline rehearsal model: no provider keys or starter
// settings from the environment, no clock thread. Set `options` before the first `engine()`; the
// engine is shut down when the test ends.
class EngineHomeTest : public HomeTest {
 protected:
  EngineHomeTest()
      : no_anthropic_("ANTHROPIC_API_KEY", std::nullopt),
        no_openai_("OPENAI_API_KEY", std::nullopt),
        no_model_("TOLVET_STARTER_MODEL", std::nullopt),
        no_starters_("TOLVET_STARTERS", std::nullopt) {
    options.start_clock = false;
  }
  ~EngineHomeTest() override { shut_down(); }

  // Shuts the engine down now. A fixture whose hooks use its own members calls this in its
  // destructor, so that no agent thread reaches them after they are gone.
  void shut_down() {
    if (engine_) engine_->shutdown();
    engine_.reset();
  }

  Tolvet& engine() {
    if (!engine_) engine_ = Tolvet::open(Paths::resolve(), options);
    return *engine_;
  }

  // The types of the events a receiver holds now, oldest first.
  static std::vector<std::string> drain_types(EventChannel::Receiver& r) {
    std::vector<std::string> types;
    while (auto item = r.try_recv())
      if (auto* e = std::get_if<Event>(&*item)) types.emplace_back(event_type(*e));
    return types;
  }

  EngineOptions options;

 private:
  ScopedEnv no_anthropic_, no_openai_, no_model_, no_starters_;
  std::optional<Tolvet> engine_;
};

}  // namespace tolvet::testing
