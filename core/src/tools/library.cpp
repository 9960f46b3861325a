/*
 * Stores and retrieves the settlement's shared notes and each agent's private ones, and answers
 * questions from the shared ones. Sources travel with the text: a writer records what its turn had
 * read under a key for the note or the agent, and each reader calls `carry_from_note` for the
 * notes it uses before returning their text. Both writers refuse in a temporary chat before they
 * store anything. The question path picks a model first, and without a usable one returns the
 * notes themselves.
 */
#include "tools/library.hpp"

#include "engine/engine.hpp"
#include "pricing/model.hpp"
#include "pricing/pricing.hpp"
#include "providers/route.hpp"
#include "tools/taint.hpp"

#include <fmt/format.h>

#include <chrono>

namespace tolvet::tools {

namespace {

constexpr const char* kTemporary =
    "this is a temporary chat: nothing from it is kept, so nothing can be filed or noted";
constexpr const char* kBookkeeperModel = "claude-haiku-5-5";
constexpr const char* kBookkeeperSystem =
    "You are the wendle's bookkeeper. Answer the question in at most four short sentences using only the library "
    "notes given. Cite note numbers like #3. If the notes don't say, reply 'Not in the library.'";

// Line breaks become spaces so that each search hit stays on one line of the result.
std::string snippet(const std::string& body) {
  std::string flat = body;
  for (auto& c : flat)
    if (c == '\n') c = ' ';
  return model::clip(flat, 120);
}

}  // namespace

ToolOutcome library_file(const Tolvet& engine, const AgentRow& me, const Json& input) {
  Tolvet t = engine;
  if (t.in_temporary_chat(me.id)) return err(kTemporary);
  const std::string title = arg_text(input, "title");
  const std::string body = arg_text(input, "body");
  const std::string tags = arg_text(input, "tags");
  // Must be asked before `library_add`, since afterwards the note would be found every time.
  const bool known = t.db()->library_has(me.tolvet_id, title, body);
  const std::int64_t id = t.db()->library_add(me.tolvet_id, title, body, tags, me.slug);
  if (auto source = turn_read(t, me.id)) t.db()->kv_set("library_read:" + std::to_string(id), *source);
  // Only a new note earns lumber and the milestone. Tags are not compared, so the same title and
  // body under other tags earns nothing.
  if (!known) {
    t.db()->stock_add(me.tolvet_id, "lumber", 1);
    t.milestone(me.id, "note filed");
  }
  t.emit(ev::Library{me.tolvet_id});
  return ok(fmt::format("Filed as #{}: {}", id, title));
}

ToolOutcome library_search(const Tolvet& t, const AgentRow& me, const Json& input) {
  auto notes = t.db()->library_search(me.tolvet_id, arg_text(input, "query"), 8);
  // Finding nothing is an ordinary answer, not an error.
  if (notes.empty()) return ok("Nothing in the library on that yet.");
  std::string out;
  for (const auto& n : notes) {
    // Even a clipped snippet counts as reading, so every note listed passes on its source.
    carry_from_note(t, me.id, n.id);
    if (!out.empty()) out += "\n";
    out += fmt::format("#{} {} (by {}): {}", n.id, n.title, n.author, snippet(n.body));
  }
  return ok(std::move(out));
}

ToolOutcome library_read(const Tolvet& t, const AgentRow& me, const Json& input) {
  const std::int64_t id = arg_int(input, "id");
  auto note = t.db()->library_get(id);
  if (!note) return err(fmt::format("no note #{}", id));
  carry_from_note(t, me.id, note->id);
  return ok(fmt::format("#{} {}\ntags: {}\nby {}\n\n{}", note->id, note->title, note->tags, note->author, note->body));
}

std::string bookkeeper_model(const Tolvet& engine, const AgentRow& me) {
  Tolvet t = engine;
  const Settings s = t.settings();
  const auto& configured = t.hooks().configured;
  if (configured ? configured(s, kBookkeeperModel) : providers::configured(s, kBookkeeperModel))
    return kBookkeeperModel;
  if (me.model.starts_with("ollama:")) return me.model;
  // `bookkeeper` compares against this exact word to skip the call, so both places must change
  // together.
  return "rehearsal";
}

ToolOutcome bookkeeper(const Tolvet& engine, const AgentRow& me, const Json& input) {
  Tolvet t = engine;
  const std::string question = arg_text(input, "question");
  auto notes = t.db()->library_search(me.tolvet_id, question, 5);
  if (notes.empty()) return ok("The bookkeeper finds nothing in the library on that.");
  std::string text;
  for (const auto& n : notes) {
    // Done before a model is chosen, so the source is carried whether the agent gets an answer or
    // the raw notes.
    carry_from_note(t, me.id, n.id);
    if (!text.empty()) text += "\n\n";
    // Clipping each body bounds the prompt: five notes bring about 7500 of body text at most.
    text += fmt::format("#{} {}\n{}", n.id, n.title, model::clip(n.body, 1500));
  }

  const std::string chosen = bookkeeper_model(t, me);
  if (chosen == "rehearsal") return ok("From the library:\n" + model::clip(text, 1800));

  providers::ChatRequest req;
  req.model = chosen;
  req.agent = "bookkeeper";
  req.system = kBookkeeperSystem;
  req.messages.push_back(
      providers::ChatMsg{"user", {Block::Text{fmt::format("Library notes:\n\n{}\n\nQuestion: {}", text, question)}}});
  req.effort = "low";
  req.temperature = 0;
  req.max_tokens = 1024;
  // The call gets the asking turn's stop token, so that cancelling the turn can reach it.
  req.stop = t.turn_token(me.id);
  const Settings s = t.settings();
  const auto started = std::chrono::steady_clock::now();
  // A chat hook, when set, replaces the provider call entirely.
  providers::ChatResponse r = t.hooks().chat ? t.hooks().chat(s, req) : providers::chat(t.http(), s, req);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // The cost goes to the asking agent, but under the model that answered, which may differ from
  // the agent's own.
  t.record_spend_as(me, chosen,
                    pricing::Usage{r.input_tokens, r.output_tokens, r.cache_read_tokens, r.cache_creation_tokens},
                    std::nullopt, static_cast<std::uint64_t>(ms.count()));
  std::string answer;
  // Blocks of other kinds are skipped; a response with no text block gives an empty answer.
  for (const auto& b : r.blocks)
    if (const auto* tb = b.as<Block::Text>()) answer += tb->text;
  return ok(std::move(answer));
}

ToolOutcome notes_write(const Tolvet& engine, const AgentRow& me, const Json& input) {
  Tolvet t = engine;
  if (t.in_temporary_chat(me.id)) return err(kTemporary);
  const std::string body = arg_text(input, "body");
  // Any mode but exactly "append" replaces the notes.
  const bool append = arg_text(input, "mode") == "append";
  std::string notes = body;
  if (append) {
    std::string old = t.db()->notes(me.id);
    // Empty notes take the body alone, so no blank first line appears.
    if (!old.empty()) notes = old + "\n" + body;
  }
  t.db()->set_notes(me.id, notes);
  const std::string key = "notes_read:" + std::to_string(me.id);
  // The mark follows the text. A turn with a source sets it; a replacement without one overwrites
  // it, because the text it described is gone; an append without one leaves it, because the
  // earlier text is still there.
  if (auto source = turn_read(t, me.id))
    t.db()->kv_set(key, *source);
  else if (!append)
    t.db()->kv_set(key, "");
  t.emit(ev::Notes{me.id});
  return ok("Notes saved.");
}

}  // namespace tolvet::tools
