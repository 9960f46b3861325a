// One turn of an agent whose model is reached over an API: the message stored, then model calls and
// tool calls in cycles until the model answers without tools.
#include "engine/turn.hpp"
#include "engine/local_first.hpp"

#include "base/text.hpp"
#include "store/chat_items.hpp"
#include "pricing/model.hpp"
#include "providers/route.hpp"
#include "engine/engine.hpp"
#include "engine/engine_state.hpp"
#include "engine/messages.hpp"
#include "engine/waiting_copy.hpp"
#include "tools/catalogue.hpp"
#include "tools/executor.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace tolvet {

// The last event is set one second into the past, well over the 100 ms gap, so the first piece is
// sent at once.
StreamBatcher::StreamBatcher(std::function<void(const std::string&)> emit, Clock now)
    : emit_(std::move(emit)), now_(std::move(now)), last_(now_() - std::chrono::seconds(1)) {}

// The buffer is never emptied, because each event carries the whole text. With pieces at 0, 40 and
// 120 ms, the first is sent at once, the second waits, and the event at 120 ms holds all three.
// The callback runs under the mutex, which keeps events in order; it must not call piece or close
// on the same batcher, or it would deadlock.
void StreamBatcher::piece(std::string_view text) {
  std::lock_guard lock(mu_);
  buffer_ += text;
  pending_ = true;
  auto t = now_();
  if (t - last_ >= kGap) {
    emit_(buffer_);
    last_ = t;
    pending_ = false;
  }
}

// Sends only text that no event has carried yet, so a second close sends nothing.
void StreamBatcher::close() {
  std::lock_guard lock(mu_);
  if (pending_) emit_(buffer_);
  pending_ = false;
}

namespace {

constexpr int kMaxCalls = 14;
// Compared with the input size of the session's latest model call, cached parts included. Exactly
// 80000 still stays in the session.
constexpr std::uint64_t kContextLimit = 80000;

std::string key(std::string_view prefix, std::int64_t session) { return std::string(prefix) + std::to_string(session); }

// The whole text must be a number that fits: missing text, "812x" or an overflowing value all give
// 0, which run_turn takes as a small context.
std::uint64_t parse_u64(const std::optional<std::string>& text) {
  if (!text) return 0;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || end != text->data() + text->size()) return 0;
  return v;
}

// Anything but an array of strings gives nothing, and run_turn then falls back to the agent's
// present tools. An empty array is a valid answer and means no tools.
std::optional<std::vector<std::string>> parse_families(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto j = json::try_parse(*text);
  if (!j || !j->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : *j) {
    if (!v.is_string()) return std::nullopt;
    out.push_back(v.get<std::string>());
  }
  return out;
}

bool blank(std::string_view s) { return text::trim(s).empty(); }

Error turn_stopped() { return Error("the turn was stopped"); }

// Ends a session that grew too long and opens the next one as the same chat: same project, same
// temporary flag, same model. A temporary chat is wiped as a new session wipes it. Answers the new
// session.
std::int64_t roll_over(Db& g, std::int64_t agent_id) {
  // Both ids are read before end_session, since the same two calls answer the new session and chat
  // after it.
  const std::int64_t old_session = g.current_session(agent_id);
  const std::int64_t old_chat = g.current_conversation(agent_id);
  // These defaults stand when the old chat has no row: project 0, not temporary, no model of its
  // own.
  std::int64_t project = 0;
  bool temporary = false;
  std::optional<std::string> model;
  {
    auto s = g.prepare("SELECT project_id, temporary, model FROM conversations WHERE id=?");
    s.bind_all(old_chat);
    if (s.step()) {
      project = s.int64(0);
      temporary = s.int64(1) != 0;
      model = s.opt_text(2);
    }
  }
  // One transaction, so the messages and the title of a temporary chat go together or not at all.
  if (temporary) {
    Tx tx(g);
    g.run("DELETE FROM messages WHERE session_id=?", old_session);
    g.run("UPDATE conversations SET title='' WHERE session_id=?", old_session);
    tx.commit();
  }
  g.end_session(agent_id);
  const std::int64_t session = g.current_session(agent_id);
  const std::int64_t chat = g.current_conversation(agent_id);
  g.run("UPDATE conversations SET project_id=?, temporary=?, model=? WHERE id=?", project, temporary ? 1 : 0, model,
        chat);
  return session;
}

}  // namespace

std::string activity_of(const std::string& name, const Json& input) {
  if (name == "send" || name == "ask") {
    std::string to = "?";
    if (input.is_object()) {
      auto it = input.find("to");
      if (it != input.end() && it->is_string()) to = it->get<std::string>();
    }
    return (name == "send" ? "writing to @" : "asking @") + to;
  }
  return model::clip(name + ": " + model::tool_summary(name, input), 40);
}

// Answers a copy of the messages, so the caller can work on it after the mutex is released while
// another call refreshes the kept one. The store is taken before session_copies_mu; code that
// needs both should keep that order, or the two could wait for each other.
std::vector<providers::ChatMsg> Tolvet::session_messages(std::int64_t agent_id, std::int64_t session) {
  auto g = db();
  std::lock_guard lock(s_->session_copies_mu);
  SessionCopy& copy = s_->session_copies[agent_id];
  refresh(*g, copy, session);
  return copy.messages;
}

// Errors thrown anywhere inside become a failed result instead of reaching the caller. What was
// stored before the error stays in the session.
TurnResult Tolvet::run_turn(std::int64_t agent_id, const MessageOrigin& origin, const std::string& text,
                            const std::vector<std::int64_t>& chain, const std::optional<std::string>& errand_model,
                            std::stop_token stop) {
  try {
    // ---- Preparation ----
    AgentRow row = db()->agent(agent_id);
    // The hook's model replaces the agent's own first, and the errand's model is then judged
    // against the result. An empty answer from cheaper_model_ok means no objection. Only this
    // local row changes, not the stored agent.
    if (hooks().chat_model) {
      if (auto m = hooks().chat_model(*this, agent_id)) row.model = *m;
    }
    if (errand_model && !cheaper_model_ok(row.model, *errand_model)) row.model = *errand_model;

    std::int64_t session = db()->current_session(agent_id);
    // The size was written by the session's latest model call. It is checked here only, before the
    // new message is stored, so a session never rolls over between a tool call and its result.
    if (parse_u64(db()->kv_get(key("ctx:", session))) > kContextLimit) {
      {
        auto g = db();
        session = roll_over(*g, agent_id);
      }
      emit(ev::Session{agent_id});
    }

    std::string system;
    // Built once and then reused word for word in each call of the session. A roll-over gives a
    // new session id and so a new key, which is when the prompt is built afresh.
    if (auto stored = db()->kv_get(key("sys:", session))) {
      system = *stored;
    } else {
      system = build_system(row);
      db()->kv_set(key("sys:", session), system);
    }

    std::vector<std::string> families;
    // The tool list is fixed for the session in the same way: a change to the agent's tools is
    // offered from the next session on.
    if (auto stored = parse_families(db()->kv_get(key("tools:", session)))) {
      families = std::move(*stored);
    } else {
      families = row.tools;
      db()->kv_set(key("tools:", session), json::dump(Json(row.tools)));
    }
    AgentRow offered = row;
    offered.tools = families;
    const std::shared_ptr<const std::vector<providers::ToolSpec>> specs = tools::shared_specs(offered);

    // The decorated text, with the budget line and any shared context, goes into the blocks the
    // model is sent. The message row keeps the plain `text` beside them.
    const Decorated d = decorate(origin, text, budget_line(agent_id));
    const std::string with_context =
        hooks().with_shared_context ? hooks().with_shared_context(*this, agent_id, session, d.text) : d.text;
    std::vector<Block> blocks{Block::Text{with_context}};
    if (origin.kind == MessageOrigin::Kind::human && hooks().picture_blocks) {
      for (auto& b : hooks().picture_blocks(*this, agent_id, text)) blocks.push_back(std::move(b));
    }
    {
      // The message is written whole: the requests of this computer's callers under way go first.
      // Its waiting copy leaves the store in the same commit, so that it is never taken up twice.
      MessageRow stored;
      {
        auto g = store_after_local_turns(*this);
        write_freeing_waiting_copy(*this, *g, agent_id, [&] {
          stored = g->add_message(session, agent_id, "user", d.kind, d.peer, text, blocks);
        });
      }
      emit(ev::Chat{agent_id, session, stored.chat_items()});
    }

    // Account models skip the cycles below: the hook runs the whole turn, with the message already
    // stored. Without a hook the refusal is dereferenced, so it must have a text for every account
    // model.
    if (providers::is_account(row.model)) {
      if (hooks().plan_turn)
        return hooks().plan_turn(*this, row, session, system, with_context, families, chain, stop);
      return TurnResult::failed(Error(*providers::refusal(row.model)));
    }

    // ---- Cycles ----
    for (int calls = 0;; ++calls) {
      if (stop.stop_requested()) return TurnResult::failed(turn_stopped());
      if (calls == kMaxCalls) {
        std::string done = "I stopped after " + std::to_string(kMaxCalls) +
                           " steps without finishing. Ask me to continue if it's worth it.";
        // Stored as an assistant message, so a later request to continue finds it in the session.
        MessageRow stored =
            db()->add_message(session, agent_id, "assistant", "assistant", std::nullopt, done, {Block::Text{done}});
        emit(ev::Chat{agent_id, session, stored.chat_items()});
        return TurnResult::answered(std::move(done));
      }
      auto [spent, budget] = budget_now();
      // Spending equal to the budget already counts as spent, so a budget of 0 allows no call. The
      // turn answers paused only if halt() succeeds.
      if (!(spent < budget)) {
        try {
          halt();
        } catch (const Error& e) {
          return TurnResult::failed(e);
        } catch (const std::exception& e) {
          return TurnResult::failed(Error(e.what()));
        }
        return TurnResult::paused();
      }
      set_state(agent_id, AgentState::thinking, "");

      providers::ChatRequest req;
      req.model = row.model;
      req.agent = row.slug;
      req.system = system;
      // Read again in each cycle, as the answer and tool results stored by the previous one must
      // be part of this request.
      req.messages = session_messages(agent_id, session);
      req.tools = *specs;
      req.temperature = row.temperature;
      req.effort = row.effort ? *row.effort : std::string(row.is_mayor ? "medium" : "low");
      req.max_tokens = 8000;
      req.stop = stop;
      req.attachments = paths().attachments_root();
      // Shared, because the stream callback in the request holds the batcher too.
      auto batcher = std::make_shared<StreamBatcher>(
          [this, agent_id, session](const std::string& all) { emit(ev::Stream{agent_id, session, all}); },
          [] { return std::chrono::steady_clock::now(); });
      req.stream = [batcher](std::string piece) { batcher->piece(piece); };

      const auto started = std::chrono::steady_clock::now();
      std::optional<providers::ChatResponse> answer;
      std::optional<Error> failure;
      // Errors are kept rather than returned here, so that the stream is closed and its end
      // announced whichever way the call went.
      try {
        const Settings s = agent_settings(*shared_settings(), row);
        if (hooks().chat) {
          answer = hooks().chat(s, req);
        } else {
          answer = providers::chat(http(), s, req);
        }
      } catch (const Error& e) {
        failure = e;
      } catch (const std::exception& e) {
        failure = Error(e.what());
      }
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      // The request lets go of its callback first, then close sends any text still waiting, so the
      // last stream event comes before StreamEnd.
      req.stream = nullptr;
      batcher->close();
      // Whatever ends the call (an answer, a failure, a stop), the text streamed so far is over.
      emit(ev::StreamEnd{agent_id, session});
      if (stop.stop_requested()) {
        // A call that finished still cost what it cost, even though the turn ends here.
        if (answer) {
          const auto& done = *answer;
          // The turn is ending anyway, so a failure to record the spending is dropped and the
          // result still tells of the stop.
          try {
            record_spend_as(row, done.served_model ? *done.served_model : row.model,
                            pricing::Usage{done.input_tokens, done.output_tokens, done.cache_read_tokens,
                                           done.cache_creation_tokens},
                            std::nullopt, static_cast<std::uint64_t>(ms.count()));
          } catch (const std::exception&) {
          }
        }
        return TurnResult::failed(failure ? *failure : turn_stopped());
      }
      // Past this line the answer is present, since the call above sets either it or the failure.
      if (failure) return TurnResult::failed(*failure);

      const providers::ChatResponse& r = *answer;
      // The spending is recorded under the model that answered, which may differ from the one
      // asked for.
      const std::string served = r.served_model ? *r.served_model : row.model;
      if (std::getenv("TOLVET_TRACE")) {
        std::fprintf(stderr,
                     "[call] %s %s stop=%s in=%llu out=%llu cache_read=%llu cache_write=%llu dropped_thinking=%llu\n",
                     row.slug.c_str(), served.c_str(), r.stop_reason.c_str(),
                     static_cast<unsigned long long>(r.input_tokens), static_cast<unsigned long long>(r.output_tokens),
                     static_cast<unsigned long long>(r.cache_read_tokens),
                     static_cast<unsigned long long>(r.cache_creation_tokens),
                     static_cast<unsigned long long>(r.thinking_dropped));
      }
      pricing::Usage usage{r.input_tokens, r.output_tokens, r.cache_read_tokens, r.cache_creation_tokens};
      // Unlike after a stop, an error here ends the turn as failed, before the answer is stored.
      record_spend_as(row, served, usage, std::nullopt, static_cast<std::uint64_t>(ms.count()));

      std::string reply;
      bool first = true;
      // These point into the blocks of `answer`, so they are valid only until this cycle ends.
      std::vector<const Block::ToolUse*> uses;
      for (const auto& b : r.blocks) {
        if (const auto* t = b.as<Block::Text>()) {
          if (!first) reply += "\n";
          reply += t->text;
          first = false;
        } else if (const auto* u = b.as<Block::ToolUse>()) {
          uses.push_back(u);
        }
      }
      {
        // The context size and the answer share one commit; a failure keeps what came before it.
        MessageRow stored;
        {
          auto g = db();
          Tx tx(*g);
          try {
            // Overwritten by each call, so the last one counts. An input of 1000 with 78000 read
            // from the cache and 2000 written to it makes 81000, over the limit, and the next turn
            // opens a new session.
            g->kv_set(key("ctx:", session),
                      std::to_string(r.input_tokens + r.cache_read_tokens + r.cache_creation_tokens));
            stored = g->add_message(session, agent_id, "assistant", "assistant", std::nullopt, reply, r.blocks);
          } catch (...) {
            tx.keep_written();
            throw;
          }
          tx.commit();
        }
        emit(ev::Chat{agent_id, session, stored.chat_items()});
      }
      // No tool calls means the turn is done. The placeholder goes only to the caller; the stored
      // message keeps its blank text.
      if (uses.empty()) return TurnResult::answered(blank(reply) ? std::string("(no answer)") : reply);

      std::vector<Block> results;
      for (const auto* u : uses) {
        if (stop.stop_requested()) return TurnResult::failed(turn_stopped());
        set_state(agent_id, AgentState::working, activity_of(u->name, u->input));
        tools::ToolOutcome out;
        // A tool that throws gives an error result the model can read and react to, rather than
        // ending the turn.
        try {
          out = tools::run_inner(*this, row, u->name, u->input, chain);
        } catch (const std::exception& e) {
          out = tools::err(error_text(e));
        }
        // The id ties the result to the call it answers, and results keep the order of the calls.
        results.push_back(Block::ToolResult{u->id, u->name, std::move(out.text), out.is_error, std::move(out.peer)});
      }
      // All results of the cycle go into one message with the user role and no display text, which
      // the next cycle sends to the model.
      MessageRow stored = db()->add_message(session, agent_id, "user", "tool", std::nullopt, "", results);
      emit(ev::Chat{agent_id, session, stored.chat_items()});
    }
  } catch (const Error& e) {
    return TurnResult::failed(e);
  } catch (const std::exception& e) {
    return TurnResult::failed(Error(e.what()));
  }
}

}  // namespace tolvet
