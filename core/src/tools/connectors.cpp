/*
 * Carries an agent's reads and writes to outside services through hooks held by the engine. A read
 * looks up the connector's base, calls the read hook and marks the turn when something was
 * received. A write is first planned by a second hook and then filed as a petition in every case;
 * the petition waits for the human unless an authorization was found, in which case a background
 * thread answers it with "approve". Both functions return an error outcome when the connector or
 * its hook is missing.
 */
#include "tools/connectors.hpp"

#include "engine/engine.hpp"
#include "pricing/model.hpp"
#include "tools/taint.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace tolvet::tools {

namespace {

// Changes only the ASCII letters a to z, so the bytes of any other UTF-8 character in a slug pass
// through intact.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The project the agent works for now: its open task's, else its current conversation's.
std::int64_t project_of(const Tolvet& t, std::int64_t agent_id) {
  // An open task wins over the conversation, so grants are looked up for the project of the work
  // in hand.
  auto task = t.current_task(agent_id);
  auto g = t.db();
  if (task) return g->project_of_task(*task);
  return g->project_of_conversation(g->current_conversation(agent_id));
}

}  // namespace

ToolOutcome connector_read(const Tolvet& t, const AgentRow& agent, std::string_view name, std::string_view path,
                           const Json& body) {
  std::optional<std::string> base = t.db()->connector(name);
  if (!base) {
    // The error lists the connectors that do exist, joined as "a, b", so the model can correct the
    // name in its next call.
    auto all = t.db()->connectors();
    std::string names;
    for (const auto& [n, url] : all) names += (names.empty() ? "" : ", ") + n;
    return err(fmt::format("no connector called {}; connectors: {}", name, names.empty() ? "none are set up yet" : names));
  }
  const auto& read = t.hooks().connector_read;
  if (!read) return err(fmt::format("{} can't be read yet: this program doesn't reach connectors yet", name));
  std::optional<Json> sent;
  // A null body leaves `sent` empty, so the hook sees "no body" rather than a JSON null.
  if (!body.is_null()) sent = body;
  ConnectorReply reply = read(t, agent, std::string(name), *base, std::string(path), sent);
  // The mark depends on `received` alone: an error reply that still brought content from the
  // service marks the turn too.
  if (reply.received) mark_read(t, agent.id, name);
  return ToolOutcome{std::move(reply.text), std::nullopt, reply.is_error};
}

ToolOutcome connector_write(const Tolvet& engine, const AgentRow& agent, std::string_view name,
                            std::string_view action, const Json& params) {
  Tolvet t = engine;
  std::optional<std::string> base = t.db()->connector(name);
  if (!base) return err(fmt::format("no connector called {}", name));
  const auto& plan = t.hooks().connector_plan_write;
  if (!plan) return err(fmt::format("no action called {}; {} has no write actions", action, name));
  auto planned = plan(t, std::string(name), *base, std::string(action), params);
  // The plan is either a refusal text, which goes back to the agent before any petition exists, or
  // the write to make.
  if (auto* refusal = std::get_if<std::string>(&planned)) return err(*refusal);
  const auto& write = std::get<PlannedWrite>(planned);

  // Without a "body" in the request this stays null, and the petition text then ends with "null".
  const Json body = write.request.is_object() && write.request.contains("body") ? write.request["body"] : Json();
  const std::string method = arg_text(write.request, "method");
  std::string ask = fmt::format("{} {} on {}: {}\n{} {}\n{}", upper(agent.slug), write.summary, name, action, method,
                                write.url, model::clip(body.dump(2), 3000));

  std::optional<std::string> authorized;
  std::int64_t project = project_of(t, agent.id);
  // A grant counts only when its kind is "service" and its value equals the connector's name
  // exactly.
  for (const auto& [kind, value] : t.db()->grants(project, t.boot_id()))
    if (kind == "service" && value == name) authorized = "the project's authorization for this service";
  if (!authorized && action.find("draft") != std::string_view::npos) authorized = "drafts save without asking";

  Json detail = {{"connector", std::string(name)}, {"action", std::string(action)}, {"request", write.request},
                 {"url", write.url}};
  if (authorized) detail["authorized_by"] = *authorized;
  // Filed even when already authorized, because the background approval below needs a petition id
  // to answer; `authorized_by` in the detail tells the two cases apart.
  Petition p = t.file_petition(agent.tolvet_id, agent.id, "connector_write", ask, detail);

  if (!authorized)
    return err(fmt::format("Petition #{} asks the human to approve this {} {}. Nothing is sent until they do; the "
                           "result will arrive as a new message. Carry on with something else or end your turn.",
                           p.id, name, action));
  // The approval runs on its own thread with its own handle, so the write goes out and its outcome
  // reaches the agent as a new message while this turn carries on.
  t.background([id = p.id](Tolvet handle) {
    // The tool's outcome does not wait for this answer, so a failure here can't be returned to the
    // agent through it and is printed to stderr instead.
    try {
      handle.answer(id, "approve", "");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "authorized write not sent: %s\n", error_text(e).c_str());
    }
  });
  return ok(fmt::format("Sending this {} {} under {}; the result will arrive as a new message.", name, action,
                        *authorized));
}

}  // namespace tolvet::tools
