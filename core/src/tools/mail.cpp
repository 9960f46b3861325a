/*
 * Carries messages between agents, either one way or with a wait for the answer. Both tools first
 * run `address`, which finds the addressee, applies the refusals and fills the envelope; they then
 * hand that envelope to the engine. The chain holds the ids of the agents a message has come
 * through and grows by the sender at each step, which is how loops and long relays are caught.
 * `ask` also puts a reply slot in the envelope and watches its future until an answer, a cancelled
 * turn or the deadline.
 */
#include "tools/mail.hpp"

#include "base/text.hpp"
#include "engine/engine.hpp"
#include "tools/taint.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <future>

namespace tolvet::tools {

namespace {

// How many agents may already wait in one chain before a further question is refused.
constexpr std::size_t kMaxChain = 5;

// The addressee, or the refusal that ends the call.
struct Addressed {
  // Either the agent and envelope are both set or only the refusal is, so callers test the refusal
  // before using the others.
  std::optional<AgentRow> agent;
  std::optional<Envelope> envelope;
  std::optional<ToolOutcome> refusal;
};

Addressed refused(std::string text) { return Addressed{std::nullopt, std::nullopt, err(std::move(text))}; }

// The path `ask` and `send` share up to the message they deliver.
Addressed address(Tolvet& t, const AgentRow& me, std::string_view tool, const Json& input,
                  const std::vector<std::int64_t>& chain) {
  const std::string to = arg_text(input, "to");
  const std::string text = arg_text(input, tool == "ask" ? "question" : "message");
  const std::string wanted(text::trim(arg_text(input, "model")));

  std::optional<AgentRow> them = t.db()->find_agent(me.tolvet_id, to);
  if (!them) {
    std::vector<std::string> neighbours;
    for (const auto& a : t.db()->agents(false))
      if (a.tolvet_id == me.tolvet_id && a.id != me.id) neighbours.push_back(a.slug);
    return refused(fmt::format("no agent called {}. Neighbours: {}", to, fmt::join(neighbours, ", ")));
  }
  if (them->id == me.id) return refused("that is you");
  // Without this two agents could wait on each other: when A asks B the chain is [A], so B asking
  // A finds A there and is refused.
  if (std::find(chain.begin(), chain.end(), them->id) != chain.end())
    return refused("@" + them->slug + " is already waiting on you; answer them instead of asking back");
  // A chain of 5 still passes and becomes 6 once the sender is added; a chain of 6 is refused.
  if (chain.size() > kMaxChain) return refused("too many hops; answer with what you have");

  if (them->tolvet_id != me.tolvet_id) {
    if (t.hooks().cross_road) t.hooks().cross_road(t, me.tolvet_id, them->tolvet_id, text);
    t.emit(ev::Roads{});
  }

  std::optional<std::string> model;
  // Naming the model the addressee already runs counts as no choice, so any agent may do it.
  if (!wanted.empty() && wanted != them->model) {
    if (!me.is_mayor) return refused("only the Mayor chooses a model for an errand; leave model out");
    // A returned value is the reason against the model; nothing returned means it may be used.
    if (auto why = t.cheaper_model_ok(them->model, wanted))
      return refused(fmt::format("@{} can't run this errand on {}: {}. Leave model out to use its own ({}).",
                                         them->slug, wanted, *why, them->model));
    model = wanted;
  }

  // Comes after the last refusal, so a refused message leaves no traffic between the two.
  t.db()->traffic_use(me.id, them->id);
  t.emit(ev::Ribbon{me.id, them->id, std::string(tool)});

  Envelope e;
  e.task = t.current_task(me.id);
  e.text = text;
  e.chain = chain;
  // Agent 3 sending on chain [1, 2] delivers [1, 2, 3], which the addressee's own messages are
  // then checked against.
  e.chain.push_back(me.id);
  // The sender's name wraps its own source, so the addressee learns both who passed the content on
  // and where it came from.
  if (auto source = turn_read(t, me.id)) e.read_from = "@" + me.slug + " (" + *source + ")";
  e.model = std::move(model);
  e.origin = MessageOrigin::agent(me.id, me.slug);
  e.epoch = t.epoch();
  return Addressed{std::move(them), std::move(e), std::nullopt};
}

}  // namespace

ToolOutcome send(const Tolvet& engine, const AgentRow& me, const Json& input, const std::vector<std::int64_t>& chain) {
  Tolvet t = engine;
  Addressed a = address(t, me, "send", input, chain);
  if (a.refusal) return *a.refusal;
  t.deliver(a.agent->id, std::move(*a.envelope));
  return ToolOutcome{"Delivered to @" + a.agent->slug + ".", a.agent->slug, false};
}

ToolOutcome ask(const Tolvet& engine, const AgentRow& me, const Json& input, const std::vector<std::int64_t>& chain) {
  Tolvet t = engine;
  Addressed a = address(t, me, "ask", input, chain);
  if (a.refusal) return *a.refusal;
  const AgentRow& them = *a.agent;

  // Only the message holds the reply channel: when it is dropped unanswered, the wait learns so.
  auto slot = std::make_shared<ReplySlot>();
  // Taken before the slot is moved into the envelope, since that move leaves `slot` null.
  std::future<ReplyResult> reply = std::move(slot->future());
  a.envelope->reply = std::move(slot);
  t.deliver(them.id, std::move(*a.envelope));
  t.set_state(me.id, AgentState::working, "waiting on @" + them.slug);

  // The wait ends early when the asking turn is cancelled; the answer is then discarded.
  const std::stop_token stop = t.turn_token(me.id);
  // Fixed once, so the short waits below don't extend the total.
  const auto until = std::chrono::steady_clock::now() + t.ask_wait();
  bool ready = false;
  for (;;) {
    auto left = until - std::chrono::steady_clock::now();
    // Waiting in slices of at most 100 ms lets a cancelled turn be noticed soon. With 30 ms left
    // the slice is 30 ms; past the deadline it is zero, a plain check.
    auto slice = std::clamp<std::chrono::steady_clock::duration>(left, std::chrono::steady_clock::duration::zero(),
                                                                  std::chrono::milliseconds(100));
    ready = reply.wait_for(slice) == std::future_status::ready;
    if (ready || stop.stop_requested() || std::chrono::steady_clock::now() >= until) break;
  }
  t.emit(ev::Ribbon{them.id, me.id, "reply"});

  auto outcome = [&](std::string text, bool is_error) { return ToolOutcome{std::move(text), them.slug, is_error}; };
  if (!ready) {
    // A stop and a timeout both end the loop without an answer, so the token tells which text to
    // give.
    if (stop.stop_requested()) return outcome("@" + them.slug + " dropped the question", true);
    return outcome("@" + them.slug + " took too long", true);
  }
  ReplyResult r;
  try {
    // Ready does not mean answered: a slot dropped without a reply also wakes the wait, and `get`
    // then throws `future_error`.
    r = reply.get();
  } catch (const std::future_error&) {
    return outcome("@" + them.slug + " dropped the question", true);
  }
  // Here the other agent did reply, but with a failure whose reason is in `text`; no milestone is
  // counted.
  if (!r.ok) return outcome("@" + them.slug + " could not answer: " + r.text, true);
  t.milestone(me.id, "errand answered");
  return outcome(std::move(r.text), false);
}

}  // namespace tolvet::tools
