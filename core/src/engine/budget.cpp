// Spending and the daily budget: recording each model call, today's figures, the budget line, the
// errand-model check, and the halt when the budget is spent.
#include "store/time.hpp"
#include "pricing/pricing.hpp"
#include "pricing/provider_of.hpp"
#include "providers/route.hpp"
#include "engine/engine.hpp"
#include "engine/engine_state.hpp"
#include "engine/local_first.hpp"
#include "engine/messages.hpp"

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace tolvet {

namespace {

std::optional<double> parse_amount(const std::string& s) {
  // A plain decimal number and nothing else: no blanks, no hexadecimal, no exponent.
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

struct Reading {
  double spent = 0;
  double budget = 0;
  AgentSpend mine;
};

// The day's spending, the day's budget (raised or as set) and, with an agent, its spending of today,
// in one read. The spending is summed since the budget day's start; timestamps are compared as
// instants, so calls stored with another offset (after a change of time zone) still count on the
// right day. Each call also carries the local date it was made on; under any time zone a call made at
// or after the start carries a date no earlier than two days before, so the indexed `day` keeps the
// scan to the last few days' calls. Store errors pass up.
Reading read_budget(Db& db, const Settings& s, std::optional<std::int64_t> agent_id) {
  const clock::Time start = db::budget_start_at(clock::now(), s.budget_reset_hour);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(start.time_since_epoch()).count();
  const BudgetReading r = db.budget_reading(db::format_date(start - std::chrono::hours(48)),
                                            static_cast<std::int64_t>(secs), "budget:" + db::format_date(start),
                                            agent_id, db::today());
  Reading out{r.spent, s.daily_budget, r.agent};
  if (r.raised)
    if (auto v = parse_amount(*r.raised)) out.budget = *v;
  return out;
}

}  // namespace

std::pair<double, double> Tolvet::budget_now() {
  const auto kept = shared_settings();
  const Settings& s = *kept;
  try {
    Reading r = read_budget(*db(), s, std::nullopt);
    return {r.spent, r.budget};
  } catch (const std::exception&) {
  }
  return {0.0, s.daily_budget};
}

std::string Tolvet::budget_line(std::int64_t agent_id) {
  const auto kept = shared_settings();
  const Settings& s = *kept;
  Reading r{0.0, s.daily_budget, {}};
  try {
    r = read_budget(*db(), s, agent_id);
  } catch (const std::exception&) {
  }
  double left = std::max(0.0, r.budget - r.spent);
  return fmt::format("(wendle: ${:.2f} left of ${:.2f} today; you have spent ${:.3f})", left, r.budget, r.mine.cost);
}

void Tolvet::record_spend_as(const AgentRow& agent, const std::string& model, const pricing::Usage& tokens,
                             std::optional<double> given_cost, std::uint64_t ms) {
  const auto kept = shared_settings();
  const Settings& s = *kept;
  double cost = given_cost ? *given_cost : pricing::cost(model, tokens, s.prices);
  std::uint64_t total = tokens.input_tokens + tokens.output_tokens + tokens.cache_read_tokens + tokens.cache_creation_tokens;
  std::uint64_t input_side = tokens.input_tokens + tokens.cache_read_tokens + tokens.cache_creation_tokens;

  const auto turn = model != "rehearsal" ? current_turn(agent.id) : std::nullopt;
  Reading now;
  {
    // The call's records are written together: one commit (one flush) instead of one per row. Each
    // write fails as it did alone; the rows written before a failure are kept.
    auto g = db();
    Tx tx(*g);
    try {
      if (turn) {
        std::optional<std::string> reference = g->task_reference(turn->first);
        double ref_cost = pricing::cost(reference.value_or(s.reference_model), tokens, s.prices);
        g->run(
            "UPDATE turns SET ref_cost=ref_cost+?, actual_cost=actual_cost+?, cost_estimated=MAX(cost_estimated, ?) "
            "WHERE id=?",
            ref_cost, cost, given_cost ? 0 : 1, turn->second);
      }
      g->count_day(agent.tolvet_id, db::today(), {{"calls", 1}, {"tokens", static_cast<std::int64_t>(total)}});
      std::string key = "turn_tokens:" + std::to_string(agent.id);
      g->kv_set(key, std::to_string(g->counter(key) + static_cast<std::int64_t>(total)));
      g->record_call(agent.id, agent.tolvet_id, model, static_cast<std::int64_t>(input_side),
                     static_cast<std::int64_t>(tokens.output_tokens), static_cast<std::int64_t>(ms), cost);
    } catch (...) {
      tx.keep_written();
      throw;
    }
    tx.commit();
  }
  CallInfo call{agent.slug, model, total, cost, ms, db::now()};
  {
    std::lock_guard lock(s_->last_call_mu);
    s_->last_call = call;
  }
  now = read_budget(*db(), s, agent.id);
  const AgentSpend mine = now.mine;
  const double spent = now.spent, budget = now.budget;
  emit(ev::Spend{agent.id, mine, spent, budget, call});
  emit(ev::Budget{spent, budget, halted()});
  if (spent >= budget) halt();
}

std::optional<std::string> Tolvet::cheaper_model_ok(const std::string& own, const std::string& errand) {
  if (own == "rehearsal" || errand == "rehearsal") return "the rehearsal model can't be swapped";
  Settings s = settings();
  bool usable = hooks().configured ? hooks().configured(s, errand) : providers::configured(s, errand);
  if (!usable) return errand + " isn't set up in Settings";
  if (pricing::provider_of(errand) != pricing::provider_of(own))
    return errand + " is from a different provider than " + own;
  auto mine = pricing::price_for(own, s.prices);
  auto theirs = pricing::price_for(errand, s.prices);
  if (!(theirs.output < mine.output) || theirs.input > mine.input) return errand + " isn't cheaper than " + own;
  return std::nullopt;
}

std::optional<CallInfo> Tolvet::last_call() const {
  std::lock_guard lock(s_->last_call_mu);
  return s_->last_call;
}

void Tolvet::milestone(std::int64_t agent_id, std::string_view label) {
  auto turn = current_turn(agent_id);
  if (!turn) return;
  try {
    db()->milestone_add(turn->second, label);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "milestone not recorded: %s\n", e.what());
  }
}

void Tolvet::recheck_budget() {
  auto [spent, budget] = budget_now();
  if (spent < budget && halted()) {
    unhalt();
    {
      auto g = db();
      for (const auto& p : g->petitions_open())
        if (p.kind == "budget") g->petition_resolve(p.id, "approved", std::string("budget raised"));
    }
    emit_petitions();
  }
  if (!(spent < budget)) halt();
  emit(ev::Budget{spent, budget, halted()});
}

void Tolvet::check_budget_on_start() {
  auto [spent, budget] = budget_now();
  if (spent >= budget) halt();
}

void Tolvet::raise_today(double amount) {
  std::string day = db::budget_day(settings().budget_reset_hour);
  db()->kv_set("budget:" + day, fmt::format("{:.4f}", amount));
  recheck_budget();
}

void Tolvet::halt() {
  if (s_->halted.exchange(true)) return;
  for (const auto& [id, h] : handles()) set_state(id, AgentState::halted, "");
  auto [spent, budget] = budget_now();
  bool open = false;
  for (const auto& p : db()->petitions_open())
    if (p.kind == "budget") open = true;
  if (!open) {
    std::string ask = fmt::format(
        "Allowance reached: ${:.2f} of ${:.2f} spent today. Every agent pauses before its next model call (a call "
        "already under way may finish), and carries on after the daily reset. Approve to raise today's allowance "
        "(type an amount first, e.g. 2.50), or deny to wait for the reset.",
        spent, budget);
    file_petition(current_tolvet(), std::nullopt, "budget", ask, Json{{"today", spent}, {"budget", budget}});
  }
  emit(ev::Budget{spent, budget, true});
  emit(ev::Run{busy(), stopped(), halted()});
}

void Tolvet::unhalt() {
  if (!s_->halted.exchange(false)) return;
  for (const auto& [id, h] : handles()) set_state(id, rest_state(id), "");
  auto [spent, budget] = budget_now();
  emit(ev::Budget{spent, budget, false});
  emit(ev::Run{busy(), stopped(), halted()});
  try {
    resume_paused(false);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "paused work not resumed: %s\n", e.what());
  }
}

void Tolvet::note_while_halted(std::int64_t agent_id, const MessageOrigin& origin, const std::string& text,
                               bool kept) {
  std::int64_t session = 0;
  std::vector<ChatItem> items;
  {
    // The message is written whole: the requests of this computer's callers under way go first.
    auto g = store_after_local_turns(*this);
    session = g->current_session(agent_id);
    Decorated d = decorate(origin, text, "");
    MessageRow message = g->add_message(session, agent_id, "user", d.kind, d.peer, text, {Block::Text{d.text}});
    MessageRow note = g->add_message(
        session, agent_id, "user", "system", std::nullopt,
        kept ? "Paused: today's allowance is spent. This message will run after the daily reset, or sooner if the "
               "allowance is raised."
             : "Not kept: today's allowance is spent and the paused work already holds as much from this sender as "
               "it keeps. Send this message again after the daily reset, or raise the allowance.",
        {});
    items = message.chat_items();
    auto more = note.chat_items();
    items.insert(items.end(), more.begin(), more.end());
  }
  emit(ev::Chat{agent_id, session, items});
}

}  // namespace tolvet
