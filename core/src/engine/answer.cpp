// Answering petitions: the human's approve, deny, reply or "always" settles a petition once,
// carries out what it held and tells the agent.
#include "engine/answer.hpp"

#include "base/text.hpp"
#include "engine/engine.hpp"
#include "engine/held.hpp"
#include "pricing/model.hpp"
#include "tools/executor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tolvet {

namespace {

// A plain positive amount: decimal digits with at most one decimal point, nothing else.
std::optional<double> plain_amount(std::string_view s) {
  if (s.empty() || s.size() > 64) return std::nullopt;
  bool digit = false, point = false;
  // A sign, an exponent, a comma or a blank inside ends the check, so "-5", "1e3" and "1,000" are
  // no amounts.
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return std::nullopt;
    }
  }
  // A lone "." passes the loop and is refused here.
  if (!digit) return std::nullopt;
  double v = std::strtod(std::string(s).c_str(), nullptr);
  // Zero is well formed but not positive, so "0.00" counts as no amount.
  if (!std::isfinite(v) || !(v > 0)) return std::nullopt;
  return v;
}

// Reads who sent a stored message: an object with an integer id and a string slug is an agent, the
// string "system" is the system, and anything else, a missing value among them, is taken as the
// human.
MessageOrigin first_sender(const Json& from) {
  if (from.is_object()) {
    auto id = from.find("id");
    auto slug = from.find("slug");
    if (id != from.end() && id->is_number_integer() && slug != from.end() && slug->is_string())
      return MessageOrigin::agent(tools::arg_int(from, "id"), slug->get<std::string>());
  }
  if (from.is_string() && from.get<std::string>() == "system") return MessageOrigin::system();
  return MessageOrigin::human();
}

}  // namespace

// With spent 4, budget 5 and daily 6, "$10" gives 10; "3" is not above what is spent, so it gives
// 5 + 3 = 8; "yes" is no amount and gives 5 + 6 / 2 = 8.
double raised_budget(double spent, double budget, double daily, std::string_view reply) {
  std::string_view rest = text::trim(reply);
  while (rest.starts_with('$')) rest.remove_prefix(1);
  double raised = 0;
  if (auto amount = plain_amount(rest))
    raised = *amount > spent ? *amount : budget + *amount;
  else
    raised = budget + daily / 2;
  // Half a day's budget may not catch up with the spending: spent 9, budget 5 and daily 2 give 6,
  // which is lifted to 9.01.
  double floor = spent + 0.01;
  if (!std::isfinite(raised) || raised < floor) raised = floor;
  return raised;
}

// The refusals before petition_resolve throw while nothing is stored yet, so the petition stays
// open for another answer. After it the petition is settled, and the rest stores a standing rule
// if asked, carries out what was held, tells the agent and lets it leave its waiting state.
void Tolvet::answer(std::int64_t id, std::string_view action, std::string_view reply) {
  Petition p = db()->petition(id);
  if (p.status != "open") throw Error("that petition is already settled");

  // A command whose paths are known only when it runs was never shown in full: its card offers no
  // approval, and none is taken here either.
  const bool unapprovable = p.kind == "sandbox" && p.detail.is_object() && p.detail.contains("approvable") &&
                            p.detail["approvable"] == false;
  if (unapprovable && (action == "approve" || action == "always"))
    throw Error(
        "that petition can't be approved: what its command opens is known only when it runs, so it could not be "
        "shown first; deny it, or reply to ask for the paths written out");

  const std::string typed(text::trim(reply));
  std::string status;
  bool always = false;
  if (action == "approve") {
    status = "approved";
  } else if (action == "deny") {
    status = "denied";
  } else if (action == "reply") {
    if (typed.empty()) throw Error("type a reply first");
    status = "answered";
  } else if (action == "always") {
    // An "always" is an approval that also keeps the rule suggested in the petition, so it needs a
    // sandbox petition whose suggestion is there and not null.
    const Json* suggestion = p.detail.is_object() && p.detail.contains("always") ? &p.detail["always"] : nullptr;
    if (p.kind != "sandbox" || !suggestion || suggestion->is_null())
      throw Error("that petition can't be allowed for good");
    status = "approved";
    always = true;
  } else {
    throw Error("approve, deny or reply");
  }
  const bool approve = status == "approved";
  // Begins with its own blank so the messages below can append it directly; with nothing typed it
  // adds nothing.
  const std::string reason = typed.empty() ? std::string() : " Reason: " + typed;

  db()->petition_resolve(id, status, typed.empty() ? std::nullopt : std::optional<std::string>(typed));
  emit_petitions();
  std::optional<std::int64_t> task;
  try {
    // The petition is already settled here, so a failed lookup must not stop the rest: the task
    // stays empty and a standing rule goes to the general project.
    task = db()->petition_task(id);
  } catch (const std::exception&) {
  }

  if (always) {
    std::int64_t project = task ? db()->project_of_task(*task) : db()->general_project(p.tolvet_id);
    if (!hooks().add_suggested) throw Error("standing rules can't be stored yet");
    hooks().add_suggested(*this, project, p.detail["always"]);
    emit(ev::Settings{});
  }

  // The text goes to the tool call that still waits for it, else to the agent as a new message.
  // `failed`: what the approval carried out failed, an error to the tool call that waits.
  auto send = [&](const std::string& text, bool failed = false) {
    // Taking the waiter decides the route: the text reaches either the waiting call or the agent's
    // messages, not both.
    if (auto waiter = take_petition_waiter(id)) {
      // The first field is success, hence the negation.
      waiter->send({!failed, text});
      return;
    }
    if (!p.agent_id) return;
    Envelope e;
    e.text = text;
    e.origin = MessageOrigin::system();
    e.task = task;
    e.epoch = epoch();
    deliver(*p.agent_id, std::move(e));
  };
  const std::string clipped = model::clip(p.ask, 120);
  const std::string replied = fmt::format("The human answers your petition #{} (\"{}\"): {}", id, clipped, typed);

  if (p.kind == "sandbox") {
    if (approve) {
      // The command runs before any message is written, since the text carries its outcome. Only
      // one that ran and failed is marked as an error to the waiting call.
      held::Carried carried = held::sandbox(*this, p);
      if (!carried.ran)
        send(fmt::format("The human approved petition #{}, but `{}` did not run: {}.{}", id, p.ask, carried.text, reason));
      else
        send(fmt::format("The human approved petition #{} and ran `{}` outside the sandbox.{}\n{}", id, p.ask, reason,
                         carried.text),
             carried.failed);
    } else if (status == "denied") {
      send(fmt::format("The human denied petition #{} (`{}`).{} Find another way or stop.", id, p.ask, reason));
    } else {
      send(replied);
    }
  } else if (p.kind == "web_after_read") {
    // held::web is called while the message is put together, so its result becomes the text after
    // the line break. A reply, like a denial, sends nothing out.
    if (approve)
      send(fmt::format("The human approved petition #{} and it went out.{}\n{}", id, reason, held::web(*this, p.detail)));
    else
      send(fmt::format("The human kept petition #{} on the Mac; nothing went out.{} {}", id, reason,
                       status == "answered" ? typed : std::string()));
  } else if (p.kind == "connector_write") {
    if (approve)
      send(fmt::format("The human approved petition #{} and it was sent.{}\n{}", id, reason,
                       held::connector_write(*this, p)));
    else
      send(fmt::format("The human didn't approve petition #{}; nothing was sent.{} {}", id, reason,
                       status == "answered" ? typed : std::string()));
  } else if (p.kind == "merge") {
    if (approve) {
      // Merging comes first because the message names the agent by the row it returns.
      AgentRow kept = merge_agents(tools::arg_int(p.detail, "keep_id"), tools::arg_int(p.detail, "absorb_id"));
      send(fmt::format("The human approved petition #{}: @{} now does both jobs in one house.{}", id, kept.slug, reason));
    } else {
      send(fmt::format("The human kept them apart (petition #{}).{}", id, reason));
    }
  } else if (p.kind == "fault") {
    if (approve) {
      // Approving delivers the stored message to the agent again under its first sender, with the
      // current epoch and no task. Without an agent or a text message nothing is delivered, and a
      // denial sends nothing.
      const Json* message = p.detail.is_object() && p.detail.contains("message") ? &p.detail["message"] : nullptr;
      if (p.agent_id && message && message->is_string()) {
        Envelope e;
        e.text = message->get<std::string>();
        e.origin = first_sender(p.detail.is_object() ? p.detail.value("from", Json()) : Json());
        e.epoch = epoch();
        deliver(*p.agent_id, std::move(e));
      }
    } else if (status == "answered") {
      send(replied);
    }
  } else if (p.kind == "budget") {
    if (approve) {
      // Today's figures are read at the moment of approval, so spending since the petition was
      // opened counts. A denial or a reply leaves the budget as it is.
      auto [spent, budget] = budget_now();
      raise_today(raised_budget(spent, budget, settings().daily_budget, typed));
    }
  } else {
    if (approve)
      send(fmt::format("The human approved your petition #{} (\"{}\").{}", id, clipped, reason));
    else if (status == "denied")
      send(fmt::format("The human denied your petition #{} (\"{}\").{}", id, clipped, reason));
    else
      send(replied);
  }

  if (p.agent_id) {
    // Read afresh and last, since the steps above may have changed the state. Only an agent still
    // waiting on the human is moved to its rest state; one in another state is left alone.
    auto now = state_of(*p.agent_id);
    if (now && now->first == AgentState::waiting_on_you) set_state(*p.agent_id, rest_state(*p.agent_id), "");
  }
}

}  // namespace tolvet
