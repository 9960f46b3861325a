// The agent loop: one envelope at a time through one turn, the agent's displayed state, and the
// work ledger around each turn.
#include "pricing/model.hpp"
#include "engine/engine.hpp"
#include "engine/engine_state.hpp"
#include "engine/messages.hpp"
#include "engine/origin.hpp"
#include "engine/paused.hpp"
#include "engine/waiting_copy.hpp"
#include "tools/taint.hpp"
#include "engine/local_first.hpp"
#include "store/inbox.hpp"
#include "store/work.hpp"
#include "store/work_records.hpp"

#include <cctype>
#include <cstdio>

namespace tolvet {

namespace {

void report(const char* prefix, const std::exception& e) { std::fprintf(stderr, "%s%s\n", prefix, e.what()); }

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

Json from_json_of(const MessageOrigin& o) {
  switch (o.kind) {
    case MessageOrigin::Kind::human: return "human";
    case MessageOrigin::Kind::agent: return Json{{"id", o.id}, {"slug", o.slug}};
    case MessageOrigin::Kind::system: break;
  }
  return "system";
}

work::TaskOrigin task_origin(const MessageOrigin& o) {
  switch (o.kind) {
    case MessageOrigin::Kind::human: return work::TaskOrigin::human;
    case MessageOrigin::Kind::agent: return work::TaskOrigin::agent;
    case MessageOrigin::Kind::system: break;
  }
  return work::TaskOrigin::system;
}

enum class Outcome { done, failed, paused, cancelled };

// Removes the stored copy of an accepted message when the loop is done with it, unless kept.
class InboxCopy {
 public:
  InboxCopy(Tolvet& t, std::optional<std::int64_t> id) : t_(t), id_(id) {}
  InboxCopy(const InboxCopy&) = delete;
  InboxCopy& operator=(const InboxCopy&) = delete;
  ~InboxCopy() {
    if (!id_) return;
    try {
      // A long message's pages are freed: the requests of this computer's callers under way go first.
      inbox::remove(*store_after_local_turns(t_), *id_);
    } catch (const std::exception& e) {
      // Delivered again at the next start: a message once more rather than one lost.
      report("a waiting message not cleared: ", e);
    }
  }
  void keep() { id_.reset(); }

 private:
  Tolvet& t_;
  std::optional<std::int64_t> id_;
};

std::string turn_tokens_key(std::int64_t agent_id) { return "turn_tokens:" + std::to_string(agent_id); }

// A savepoint around writes grouped only to share one commit (one disk flush); none when it cannot
// be opened, and the writes then commit one by one as they would alone.
std::optional<Tx> group(Db& db) {
  try {
    return std::optional<Tx>(std::in_place, db);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

bool Tolvet::agent_placed(std::int64_t agent_id) {
  if (hooks().agent_placed) return hooks().agent_placed(*this, agent_id);
  return db()->one<std::int64_t>("SELECT placed FROM agents WHERE id=?", agent_id).value_or(0) != 0;
}

void Tolvet::agent_loop(std::int64_t agent_id, AgentQueue& queue, std::stop_token task_stop) {
  while (auto next = queue.pop(task_stop)) {
    Envelope env = std::move(*next);
    // The stored copy of an accepted message leaves the store once the message has been dealt with
    // here, whichever way: a turn stored it in the chat (and freed the copy in the same commit),
    // paused work keeps it, or the human stopped it. Kept when it is not taken up, so that the next
    // start delivers it again.
    InboxCopy copy{*this, env.inbox};
    if (task_stop.stop_requested()) {
      // Taken just as the task was stopped: it is not run, and its sender hears no answer.
      copy.keep();
      if (env.reply) env.reply->close();
      break;
    }
    auto answer = [&](bool ok, std::string text) {
      if (env.reply) env.reply->send({ok, std::move(text)});
    };

    if (env.epoch < epoch()) {
      answer(false, "stopped by the human");
      continue;
    }
    if (halted()) {
      // A store failure loses the message, as it always did; only the sender's full share refuses it.
      bool kept = true;
      try {
        auto g = store_after_local_turns(*this);  // the message is written whole
        if (env.inbox) {
          // Accepted before the halt, within the sender's share of waiting messages: kept whatever
          // paused work already holds, and moved out of the waiting ones in the same step.
          Tx tx(*g);
          g->pause_work(agent_id, env.task, origin_key(env.origin), env.text, env.chain, false, boot_id());
          inbox::remove(*g, *env.inbox);
          tx.commit();
          copy.keep();
        } else {
          kept = keep_paused(*g, agent_id, env.task, origin_key(env.origin), env.text, env.chain, boot_id());
        }
      } catch (const std::exception&) {
        // Not moved: the waiting copy stays for the next start.
        if (env.inbox) copy.keep();
      }
      try {
        note_while_halted(agent_id, env.origin, env.text, kept);
      } catch (const std::exception&) {
      }
      answer(false, kept ? "the wendle is paused: today's allowance is spent; this will run after the reset"
                         : "the wendle is paused and keeps no more paused work from this sender; this message was "
                           "not kept: send it again after the reset");
      continue;
    }

    // The turn token comes from the stop token current now; a STOP ALL after this point cancels it,
    // and one that came before it raised the epoch, which is checked again below.
    auto token = std::make_shared<std::stop_source>();
    std::stop_callback parent(this->token(), [token] { token->request_stop(); });
    std::stop_callback task_end(task_stop, [token] { token->request_stop(); });
    {
      std::lock_guard lock(s_->turn_tokens_mu);
      s_->turn_tokens[agent_id] = token;
    }
    auto drop_token = [&] {
      std::lock_guard lock(s_->turn_tokens_mu);
      auto it = s_->turn_tokens.find(agent_id);
      if (it != s_->turn_tokens.end() && it->second == token) s_->turn_tokens.erase(it);
    };
    if (env.epoch < epoch()) {
      drop_token();
      answer(false, "stopped by the human");
      continue;
    }

    // The count of the turn's tokens starts again at 0; it is written with the turn's ledger rows
    // below, or alone when the turn does not start.
    auto reset_tokens = [&] {
      try {
        db()->kv_set(turn_tokens_key(agent_id), "0");
      } catch (const std::exception&) {
      }
    };
    bool placed = false;
    try {
      placed = agent_placed(agent_id);
    } catch (const std::exception&) {
    }
    if (!placed) {
      reset_tokens();
      drop_token();
      answer(false, "this agent's cottage hasn't been placed in the village yet; place it first");
      continue;
    }

    std::string ask_hash = work::fingerprint(env.text);
    if (env.task) {
      std::int64_t n = 0;
      try {
        n = db()->repeats(*env.task, agent_id, ask_hash);
      } catch (const std::exception&) {
      }
      if (n >= 3) {
        reset_tokens();
        drop_token();
        answer(false,
               "this exact request has already been answered several times in this task; stopped to avoid a loop. "
               "Use the earlier answer.");
        continue;
      }
    }

    auto ledger = begin_turn(agent_id, env.origin, env.task, env.chain, ask_hash);
    try {
      tools::start_turn(*this, agent_id, env.read_from);
    } catch (const std::exception&) {
    }

    TurnResult result;
    // The turn frees the waiting copy with the message it writes into the chat.
    WaitingCopy offered{*this, agent_id, env.inbox};
    try {
      result = hooks().turn_runner
                   ? hooks().turn_runner(*this, agent_id, env.origin, env.text, env.chain, env.model, token->get_token())
                   : run_turn(agent_id, env.origin, env.text, env.chain, env.model, token->get_token());
    } catch (const Error& e) {
      result = TurnResult::failed(e);
    } catch (const std::exception& e) {
      result = TurnResult::failed(Error(e.what()));
    }
    drop_token();
    if (offered.freed()) copy.keep();

    // The turn's own result comes first: a stop that lands after the turn answered (or ran out of
    // allowance) cancels nothing. A failure under a requested stop is the stop's doing.
    Outcome outcome = result.kind == TurnResult::Kind::answer   ? Outcome::done
                      : result.kind == TurnResult::Kind::paused ? Outcome::paused
                      : token->stop_requested()                 ? Outcome::cancelled
                                                                : Outcome::failed;
    int code = outcome == Outcome::done ? 0 : outcome == Outcome::failed ? 1 : 2;
    std::optional<std::string> reply;
    if (outcome == Outcome::done) reply = result.text;

    if (ledger) {
      const TurnEnd end = end_turn(agent_id, ledger->second, code, reply);
      if (end.coins) emit(ev::Roads{});
      if (end.credit > 0) pay_village(agent_id, ledger->second, end.credit, env.origin);
    } else if (outcome == Outcome::done) {
      pay_village(agent_id, std::nullopt, 1.0, env.origin);
    }

    bool ok = false;
    std::string text;
    auto close = [&](const std::string& note) {
      try {
        close_dangling(agent_id, note);
      } catch (const std::exception&) {
      }
    };
    switch (outcome) {
      case Outcome::cancelled:
        if (halted()) {
          close("Halted: the daily budget is spent.");
          text = "the wendle is halted: today's budget is spent";
        } else {
          close("Stopped by the human (STOP ALL).");
          text = "stopped by the human";
        }
        break;
      case Outcome::failed: {
        std::string e = result.error ? result.error->text() : std::string("the turn failed");
        close("Failed: " + e);
        file_fault(agent_id, e, env);
        text = e;
        break;
      }
      case Outcome::paused:
        close("Paused: the daily allowance is spent.");
        try {
          std::optional<std::int64_t> task = ledger ? std::optional(ledger->first) : env.task;
          db()->pause_work(agent_id, task, origin_key(env.origin), env.text, env.chain, true, boot_id());
        } catch (const std::exception&) {
        }
        text = "the wendle is paused: today's allowance is spent; this will carry on after the reset";
        break;
      case Outcome::done:
        ok = true;
        text = result.text;
        break;
    }

    if (env.reply) {
      try {
        auto source = tools::turn_read(*this, agent_id);
        if (source && !env.chain.empty()) {
          std::string slug;
          try {
            slug = db()->agent(agent_id).slug;
          } catch (const std::exception&) {
          }
          tools::mark_read(*this, env.chain.back(), "@" + slug + " (" + *source + ")");
        }
      } catch (const std::exception&) {
      }
      answer(ok, text);
    }
    set_state(agent_id, rest_state(agent_id), "");
  }
}

void Tolvet::pay_village(std::int64_t agent_id, std::optional<std::int64_t> turn_id, double credit,
                         const MessageOrigin& origin) {
  const auto& reward = hooks().reward_turn;
  if (!reward) return;
  std::map<std::string, std::int64_t> goods;
  try {
    goods = reward(*this, agent_id, turn_id, credit);
  } catch (const std::exception& e) {
    report("tending the fields after a turn: ", e);
    return;
  }
  if (origin.kind != MessageOrigin::Kind::human) return;
  try {
    Goods earned(goods.begin(), goods.end());
    if (auto item = db()->earned_add(agent_id, earned)) emit(ev::Chat{agent_id, item->first, {item->second}});
  } catch (const std::exception&) {
  }
}

void Tolvet::file_fault(std::int64_t agent_id, const std::string& error, const Envelope& env) {
  AgentRow agent;
  try {
    agent = db()->agent(agent_id);
  } catch (const std::exception&) {
    return;
  }
  try {
    const std::vector<Petition> open = db()->petitions_open();
    for (const auto& p : open) {
      if (p.kind != "fault" || p.agent_id != agent_id) continue;
      const Json& d = p.detail;
      if (d.is_object() && d.value("error", Json()) == Json(error) && d.value("message", Json()) == Json(env.text))
        return;
    }
  } catch (const std::exception&) {
  }
  Json detail = {{"error", error},
                 {"message", env.text},
                 {"from", from_json_of(env.origin)},
                 {"sign_in", error.find("Claude Code's sign-in") != std::string::npos ? Json("claude") : Json()}};
  try {
    file_petition(agent.tolvet_id, agent_id, "fault", upper(agent.slug) + " hit a fault: " + model::clip(error, 300),
                  detail);
  } catch (const std::exception&) {
  }
}

std::optional<std::pair<std::int64_t, std::int64_t>> Tolvet::begin_turn(std::int64_t agent_id,
                                                                        const MessageOrigin& origin,
                                                                        std::optional<std::int64_t> task,
                                                                        const std::vector<std::int64_t>& chain,
                                                                        const std::optional<std::string>& ask_hash) {
  std::optional<std::int64_t> parent;
  if (!chain.empty())
    if (auto t = current_turn(chain.back())) parent = t->second;
  std::string reference = shared_settings()->reference_model;
  std::pair<std::int64_t, std::int64_t> ids;
  {
    // One commit for the turn's ledger rows; each step fails as it did on its own, keeping the
    // rows written before it.
    auto g = db();
    auto tx = group(*g);
    try {
      g->kv_set(turn_tokens_key(agent_id), "0");
    } catch (const std::exception&) {
    }
    try {
      std::int64_t task_id = 0;
      if (task) {
        task_id = *task;
      } else {
        AgentRow a = g->agent(agent_id);
        std::int64_t conversation = g->current_conversation(agent_id);
        task_id = g->task_new(a.tolvet_id, conversation, agent_id, task_origin(origin));
        g->run("UPDATE tasks SET reference_model=? WHERE id=? AND reference_model IS NULL", reference, task_id);
      }
      ids = {task_id, g->turn_start(task_id, agent_id, parent, boot_id())};
    } catch (const std::exception& e) {
      if (tx) tx->keep_written();
      report("turn not recorded: ", e);
      return std::nullopt;
    }
    if (ask_hash) {
      try {
        g->run("UPDATE turns SET ask_hash=? WHERE id=?", *ask_hash, ids.second);
      } catch (const std::exception&) {
      }
    }
    if (tx) tx->keep_written();
  }
  std::lock_guard lock(s_->turns_mu);
  s_->turns[agent_id] = ids;
  return ids;
}

Tolvet::TurnEnd Tolvet::end_turn(std::int64_t agent_id, std::int64_t turn_id, int code,
                                 const std::optional<std::string>& reply) {
  {
    std::lock_guard lock(s_->turns_mu);
    s_->turns.erase(agent_id);
  }
  work::TurnOutcome outcome = code == 0   ? work::TurnOutcome::done
                              : code == 1 ? work::TurnOutcome::failed
                                          : work::TurnOutcome::cancelled;
  // The turn settled, its task ended when nothing of it is left open, and a done turn's coins: one
  // commit, each step failing as it did on its own.
  auto g = db();
  auto tx = group(*g);
  auto settle = [&]() -> double {
    double credit = 0;
    try {
      credit = g->turn_settle(turn_id, outcome, reply);
    } catch (const std::exception& e) {
      report("turn not closed: ", e);
      return 0;
    }
    std::int64_t task = 0;
    try {
      task = g->turn(turn_id).task_id;
    } catch (const std::exception&) {
      return credit;
    }
    bool open = false;
    try {
      const auto turns = g->turns_of_task(task);
      for (const auto& t : turns)
        if (t.status == "running") open = true;
    } catch (const std::exception&) {
      open = true;
    }
    if (!open) {
      try {
        open = g->one<std::int64_t>("SELECT EXISTS(SELECT 1 FROM petitions WHERE status='open' AND task_id=?)", task)
                   .value_or(0) != 0;
      } catch (const std::exception&) {
      }
    }
    if (!open) {
      try {
        g->task_finish(task, work::name(outcome));
      } catch (const std::exception&) {
      }
    }
    return credit;
  };
  TurnEnd end;
  end.credit = settle();
  if (outcome == work::TurnOutcome::done) {
    try {
      end.coins = g->coins_for_turn(turn_id).has_value();
    } catch (const std::exception& e) {
      report("coins not counted: ", e);
    }
  }
  if (tx) tx->keep_written();
  return end;
}

std::optional<std::pair<std::int64_t, std::int64_t>> Tolvet::current_turn(std::int64_t agent_id) const {
  std::lock_guard lock(s_->turns_mu);
  auto it = s_->turns.find(agent_id);
  if (it == s_->turns.end()) return std::nullopt;
  return it->second;
}

std::stop_token Tolvet::turn_token(std::int64_t agent_id) const {
  std::lock_guard lock(s_->turn_tokens_mu);
  auto it = s_->turn_tokens.find(agent_id);
  if (it == s_->turn_tokens.end()) return {};
  return it->second->get_token();
}

std::optional<std::int64_t> Tolvet::current_task(std::int64_t agent_id) const {
  if (auto t = current_turn(agent_id)) return t->first;
  return std::nullopt;
}

void Tolvet::set_state(std::int64_t agent_id, AgentState state, std::string activity) {
  {
    std::lock_guard lock(s_->agents_mu);
    auto it = s_->agents.find(agent_id);
    if (it != s_->agents.end()) {
      if (it->second.state == state && it->second.activity == activity) return;
      it->second.state = state;
      it->second.activity = activity;
    }
  }
  emit(ev::AgentStateChanged{agent_id, state, activity, current_task(agent_id)});
  emit(ev::Run{busy(), stopped(), halted()});
}

std::optional<std::pair<AgentState, std::string>> Tolvet::state_of(std::int64_t agent_id) const {
  std::lock_guard lock(s_->agents_mu);
  auto it = s_->agents.find(agent_id);
  if (it == s_->agents.end()) return std::nullopt;
  return std::make_pair(it->second.state, it->second.activity);
}

AgentState Tolvet::rest_state(std::int64_t agent_id) {
  if (halted()) return AgentState::halted;
  try {
    if (db()->open_petitions_for(agent_id) > 0) return AgentState::waiting_on_you;
  } catch (const std::exception&) {
  }
  return AgentState::at_rest;
}

std::uint64_t Tolvet::busy() const {
  std::lock_guard lock(s_->agents_mu);
  std::uint64_t n = 0;
  for (const auto& [id, h] : s_->agents)
    if (h.state == AgentState::thinking || h.state == AgentState::working) ++n;
  return n;
}

bool Tolvet::is_out(std::int64_t agent_id) const {
  auto s = state_of(agent_id);
  return s && (s->first == AgentState::thinking || s->first == AgentState::working);
}

void Tolvet::close_dangling(std::int64_t agent_id, std::string_view text) {
  MessageRow stored;
  std::int64_t session = 0;
  {
    auto g = db();
    session = g->current_session(agent_id);
    auto messages = g->messages_before(session, std::nullopt, 1);
    if (messages.empty() || messages.back().role != "assistant") return;
    std::vector<Block> results;
    for (const auto& b : messages.back().blocks) {
      const auto* use = b.as<Block::ToolUse>();
      if (!use) continue;
      std::optional<std::string> peer;
      if (use->input.is_object() && use->input.contains("to") && use->input["to"].is_string())
        peer = use->input["to"].get<std::string>();
      results.emplace_back(Block::ToolResult{use->id, use->name, std::string(text), true, peer});
    }
    if (results.empty()) return;
    stored = g->add_message(session, agent_id, "user", "tool", std::nullopt, "", results);
  }
  emit(ev::Chat{agent_id, session, stored.chat_items()});
}

}  // namespace tolvet
