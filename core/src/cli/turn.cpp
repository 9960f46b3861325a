/*
 * Runs one chat turn through a coding-agent program and stores its answer. `plan_turn` checks the
 * budget, has the hub admit the turn under a token, then fills a Run and hands it to the runner
 * that fits the agent's provider. While the program works, its drafts pass through a DraftRelay
 * that thins them out; the relay is closed before "stream_end" is emitted, so no draft follows it.
 * The session id, the spending and the message are stored after a success that wasn't stopped.
 * Exceptions from these steps come back as a failed TurnResult.
 */
#include "cli/turn.hpp"

#include "base/text.hpp"
#include "cli/claude.hpp"
#include "cli/codex.hpp"
#include "cli/gemini.hpp"
#include "cli/hub.hpp"
#include "engine/events.hpp"
#include "providers/route.hpp"

#include <cstdio>
#include <cstdlib>

namespace tolvet::claude_code {

namespace fs = std::filesystem;

// Session 42 is kept as "cc:42" for "claude-code" and as "gemini:42" for "gemini", so one chat can
// have a session with several programs. Changing the form would lose the sessions already stored.
std::string session_key(std::string_view provider, std::int64_t session) {
  if (provider == "claude-code") return "cc:" + std::to_string(session);
  return std::string(provider) + ":" + std::to_string(session);
}

std::string effort_for(const AgentRow& agent) {
  if (agent.effort) return *agent.effort;
  return agent.is_mayor ? "medium" : "low";
}

fs::path private_folder(const fs::path& home, std::string_view provider, std::int64_t agent_id) {
  return home / "accounts" / std::string(provider) / std::to_string(agent_id);
}

// The last send is set one second back, so a first draft isn't held for any gap of up to a second.
DraftRelay::DraftRelay(std::function<void(const std::string&)> send, Clock now)
    : send_(std::move(send)), now_(std::move(now)), last_(now_() - std::chrono::seconds(1)) {}

void DraftRelay::draft(const std::string& text) {
  // Held while sending too, which keeps drafts from several threads in order; `send_` must
  // therefore not call back into the relay.
  std::lock_guard lock(mu_);
  const auto t = now_();
  if (t - last_ >= kGap) {
    send_(text);
    last_ = t;
    held_.reset();
  } else {
    // A newer draft replaces the held one. If A is sent and B and C follow within the gap, B is
    // dropped and C waits; it goes out on `close` unless a later draft is sent first.
    held_ = text;
  }
}

void DraftRelay::close() {
  std::lock_guard lock(mu_);
  if (held_) send_(*held_);
  held_.reset();
}

namespace {

// Closes the relay on every way out of the runner, so the newest draft is never lost.
struct RelayClose {
  DraftRelay& relay;
  ~RelayClose() { relay.close(); }
};

TurnResult failed(const std::exception& e) {
  // An Error is passed on as it is, with whatever it carries besides its text; other exceptions
  // keep just their message.
  if (auto* err = dynamic_cast<const Error*>(&e)) return TurnResult::failed(*err);
  return TurnResult::failed(Error(e.what()));
}

}  // namespace

TurnResult plan_turn(const Tolvet& engine, const AgentRow& agent, std::int64_t session, const std::string& system,
                     const std::string& text, const std::vector<std::string>& tools,
                     const std::vector<std::int64_t>& chain, std::stop_token stop) {
  Tolvet t = engine;
  try {
    // 1. The day's budget.
    auto [spent, budget] = t.budget_now();
    // Spending equal to the budget counts as used up, so a budget of 0 pauses the turn even with
    // nothing spent.
    if (!(spent < budget)) {
      t.halt();
      return TurnResult::paused();
    }

    // 2. The program's own session for this chat.
    const std::string provider = pricing::provider_of(agent.model);
    const std::string key = session_key(provider, session);
    std::optional<std::string> stored = t.db()->kv_get(key);

    // 3. and 4. The endpoint, and the turn admitted under a fresh token.
    auto hub = hub_of(t);
    const std::uint16_t port = hub->port(t);
    // Optional so that the token can be given up early on success; on the other ways out it lasts
    // until this function is left.
    std::optional<Pass> pass;
    {
      Turn turn;
      turn.tools = tools;
      turn.chain = chain;
      turn.agent_id = agent.id;
      turn.session_id = session;
      pass.emplace(hub->admit(std::move(turn)));
    }

    // 5. and 6.
    Run run;
    run.model = agent.model;
    run.system = system;
    run.prompt = text;
    run.token = pass->token();
    run.port = port;
    run.effort = effort_for(agent);
    // Empty on the first turn of this chat with this provider.
    run.session = stored;
    run.stop = stop;
    t.set_state(agent.id, AgentState::thinking, "");
    const auto started = std::chrono::steady_clock::now();

    // 7. The relay of the drafts.
    DraftRelay relay([&t, &agent, session](const std::string& draft) { t.emit(ev::Stream{agent.id, session, draft}); },
                     [] { return std::chrono::steady_clock::now(); });
    run.stream = [&relay](const std::string& draft) { relay.draft(draft); };

    // 8. and 9. The program; the drafts end before "stream_end".
    std::optional<Outcome> outcome;
    // Kept instead of returned at once, so a failed run still closes the relay and emits
    // "stream_end".
    std::optional<Error> failure;
    {
      RelayClose closing{relay};
      try {
        if (provider == "gemini") {
          run.folder = private_folder(t.paths().home, provider, agent.id);
          outcome = gemini_cli::run(run);
        } else if (provider == "chatgpt") {
          run.folder = private_folder(t.paths().home, provider, agent.id);
          outcome = codex::run(run);
        } else {
          try {
            run.folder = t.workspace(agent);
          } catch (const std::exception& e) {
            // No program ran: the turn ends without "stream_end".
            return failed(e);
          }
          outcome = claude_code::run(run);
        }
      } catch (const Error& e) {
        failure = e;
      } catch (const std::exception& e) {
        failure = Error(e.what());
      }
    }
    // The drafts are over however the program ended, also when the turn was stopped.
    t.emit(ev::StreamEnd{agent.id, session});
    // Tested before the outcome: a program that finished just as the stop came has its answer
    // dropped, and its session id is not stored.
    if (stop.stop_requested()) {
      // Stopped: the program is gone; nothing is stored or recorded.
      return TurnResult::failed(failure ? *failure : Error("the turn was stopped"));
    }

    // 10. Failure.
    if (failure) return TurnResult::failed(*failure);

    // 11. Success: the token stops working at once.
    pass.reset();
    const Outcome& o = *outcome;
    // An empty id leaves the stored session as it was.
    if (!o.session_id.empty()) t.db()->kv_set(key, o.session_id);
    if (std::getenv("TOLVET_TRACE")) {
      std::fprintf(stderr, "[call] %s %s (plan) in=%llu out=%llu cache_read=%llu cache_write=%llu api_equivalent=$%.4f\n",
                   agent.slug.c_str(), agent.model.c_str(), static_cast<unsigned long long>(o.input_tokens),
                   static_cast<unsigned long long>(o.output_tokens), static_cast<unsigned long long>(o.cache_read),
                   static_cast<unsigned long long>(o.cache_write), o.cost);
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // The program's own cost is passed on for "claude-code"; for the other providers no cost is
    // given with the token counts.
    const bool priced = provider == "claude-code";
    t.record_spend_as(agent, agent.model,
                      pricing::Usage{o.input_tokens, o.output_tokens, o.cache_read, o.cache_write},
                      priced ? std::optional<double>(o.cost) : std::nullopt, static_cast<std::uint64_t>(ms.count()));

    // An answer of white space alone becomes "(no answer)"; any other is stored untrimmed, and the
    // same text is stored, shown and returned.
    std::string reply = text::trim(o.text).empty() ? std::string("(no answer)") : o.text;
    MessageRow row = t.db()->add_message(session, agent.id, "assistant", "assistant", std::nullopt, reply,
                                         {Block::Text{reply}});
    t.emit(ev::Chat{agent.id, session, row.chat_items()});
    return TurnResult::answered(std::move(reply));
  } catch (const std::exception& e) {
    return failed(e);
  }
}

}  // namespace tolvet::claude_code
