/*
 * Builds the list of tools an agent is offered, each with a name, a description and a JSON Schema
 * of its parameters. Small helpers make the schema of one parameter, obj joins them into the
 * schema of a call, and one function for each tool family appends its tools. build_specs picks the
 * families named in the agent's tools, shared_specs keeps its result for agents with the same
 * choice, and specs_for hands out a copy. No tool is run here: limits and permissions appear as
 * text for the model, so the wording has to agree with the code that carries out the calls.
 */
#include "tools/catalogue.hpp"

#include "tools/buildable.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>
#include <mutex>
#include <string_view>

namespace tolvet::tools {

using providers::ToolSpec;

namespace {

Json text_param(std::string_view description) {
  return Json{{"type", "string"}, {"description", description}};
}
// The form without a description serves parameters that the tool's own description already
// explains, such as the note number of library_read.
Json int_param() { return Json{{"type", "integer"}}; }
Json int_param(std::string_view description) { return Json{{"type", "integer"}, {"description", description}}; }
Json bool_param(std::string_view description) { return Json{{"type", "boolean"}, {"description", description}}; }
Json object_param(std::string_view description) { return Json{{"type", "object"}, {"description", description}}; }
// The schema lists the accepted texts exactly as given, so a value added for a tool must also be
// handled where that tool runs.
Json enum_param(const std::vector<std::string>& values) { return Json{{"type", "string"}, {"enum", values}}; }

// Name and description are copied into strings of their own, and the schema is taken by value so
// that it can be moved and not copied.
ToolSpec tool(std::string_view name, std::string_view description, Json schema) {
  return ToolSpec{std::string(name), std::string(description), std::move(schema)};
}

// Shared by ask and send so that the mayor reads the same rule in both.
constexpr std::string_view kErrandModel =
    "optional: a cheaper model from the same provider as the neighbour's own, for an errand simple enough for it "
    "(e.g. claude-haiku-5-5 for a neighbour on claude-sonnet-5-5). What it saves becomes coins for the village. "
    "Leave out for anything that needs the neighbour's full model.";

// Used by the tools whose path must be given. list_files has its own wording because its path may
// be left out.
constexpr std::string_view kWherePath = "relative path in your workspace, or an absolute or ~/ path";

// The mayor's versions of both tools take one more parameter, which is the only way is_mayor
// changes the tool list.
void mail(std::vector<ToolSpec>& out, bool mayor) {
  Json ask_props{{"to", text_param("agent name, e.g. typewriter, or wendle/agent")},
                 {"question", text_param("what you need")}};
  Json send_props{{"to", text_param("agent name")}, {"message", text_param("the note")}};
  if (mayor) {
    // The model is added to the properties but not to the required names below, so the mayor may
    // leave it out. This must happen before obj takes the properties by move.
    ask_props["model"] = text_param(kErrandModel);
    send_props["model"] = text_param(kErrandModel);
  }
  out.push_back(tool("ask",
                     "Ask another agent a question and wait for its answer. Keep it short; pass a summary, not a "
                     "transcript.",
                     obj(std::move(ask_props), {"to", "question"})));
  out.push_back(tool("send", "Send another agent a one-way note. You will not get a reply.",
                     obj(std::move(send_props), {"to", "message"})));
}

void library(std::vector<ToolSpec>& out) {
  // Tags are the one parameter that may be missing; title and body are required.
  out.push_back(tool("library_file",
                     "File a durable note in the wendle's shared library so others need not redo your work.",
                     obj({{"title", text_param("short title")},
                          {"body", text_param("the note")},
                          {"tags", text_param("comma-separated tags")}},
                         {"title", "body"})));
  // Search gives titles and snippets and library_read gives the whole note, so an agent pays for
  // the long text of a note only when it picks that one.
  out.push_back(tool("library_search", "Search the shared library. Returns titles and snippets only.",
                     obj({{"query", text_param("words to look for")}}, {"query"})));
  out.push_back(tool("library_read", "Read one library note in full by its number.", obj({{"id", int_param()}}, {"id"})));
  // The bookkeeper belongs to this family, so an agent that has the library can ask it without
  // having mail.
  out.push_back(tool("bookkeeper",
                     "Ask the bookkeeper a factual question; it answers briefly from the library so you don't have "
                     "to read it all.",
                     obj({{"question", text_param("the question")}}, {"question"})));
}

void notes(std::vector<ToolSpec>& out) {
  // Only the body is required. A call may come without a mode, and the schema names no default for
  // that case.
  out.push_back(tool("notes_write",
                     "Rewrite or append to your private NOTES (your working memory, shown to you at the start of "
                     "each session).",
                     obj({{"body", text_param("text")}, {"mode", enum_param({"replace", "append"})}}, {"body"})));
}

void shell(std::vector<ToolSpec>& out) {
  // The five minutes, the sandbox and the asking are stated to the model here but not enforced
  // here. Adjacent string pieces are joined as they stand, so each piece that ends between words
  // needs its trailing space.
  out.push_back(tool(
      "shell",
      "Run a shell command, sandboxed: in your workspace, or with `cwd` in a project folder on this Mac (absolute "
      "or ~/ path). A folder the human has allowed works without asking (read and write there only); otherwise the "
      "human is asked first. No network unless allowed. Use it to build, test and run code. Commands stop after 5 "
      "minutes.",
      obj({{"command", text_param("the command")}, {"cwd", text_param("folder to run in (default: your workspace)")}},
          {"command"})));
}

void files(std::vector<ToolSpec>& out) {
  // The bounds of 400 and 2000 lines stand only in the texts; the schema itself accepts any
  // integer, so a call can arrive with a larger or negative one.
  out.push_back(tool(
      "read_file",
      "Read a text file: in your workspace (relative path), or anywhere on this Mac (absolute path, or ~/ for the "
      "human's home). Outside your workspace the human is asked first and can allow the folder for good. A short "
      "file comes whole; a long one comes as numbered lines, start_line onward (up to 400 lines, or `lines`).",
      obj({{"path", text_param(kWherePath)},
           {"start_line", int_param("first line to read (1 = the top)")},
           {"lines", int_param("how many lines (default 400, at most 2000)")}},
          {"path"})));
  out.push_back(tool("write_file",
                     "Write a file: in your workspace (relative path), or elsewhere on this Mac (absolute or ~/ "
                     "path) once the human approves.",
                     obj({{"path", text_param(kWherePath)}, {"content", text_param("file contents")}},
                         {"path", "content"})));
  // The old text has to be unique unless all is true, and because all is optional, a call without
  // it means a single replacement.
  out.push_back(tool(
      "edit_file",
      "Change part of a file: replace an exact piece of its text (`old`, copied exactly, with enough surrounding "
      "lines to be unique) with `new`. Set all=true to replace every occurrence. Same places as write_file. Use it "
      "for code rather than rewriting whole files.",
      obj({{"path", text_param(kWherePath)},
           {"old", text_param("the exact text to replace")},
           {"new", text_param("what replaces it")},
           {"all", bool_param("replace every occurrence")}},
          {"path", "old", "new"})));
  // The empty list of required names lets the agent call this with no arguments at all, which
  // means its workspace folder.
  out.push_back(tool(
      "list_files",
      "List a folder: in your workspace (relative, default .), or anywhere on this Mac (absolute or ~/ path, e.g. "
      "~/Documents) once the human approves.",
      obj({{"path", text_param("relative directory in your workspace (default .), or an absolute or ~/ path")}}, {})));
}

// Reading and writing through connectors come with the same family as searching, so naming "web"
// for an agent offers it all four tools.
void web(std::vector<ToolSpec>& out) {
  out.push_back(tool("web_search",
                     "Search the web. Returns the top results: title, address and a snippet. Read a result with "
                     "web_fetch.",
                     obj({{"query", text_param("what to search for")}}, {"query"})));
  out.push_back(tool("web_fetch", "Fetch a public web page and return its text (trimmed).",
                     obj({{"url", text_param("http(s) URL")}}, {"url"})));
  // The body is optional because a plain read needs only a connector and a path; the searches sent
  // over POST need it as well.
  out.push_back(tool(
      "connector_read",
      "Read from a connector the human has set up for a service (github, gmail, google-calendar, google-drive, "
      "notion, linear, slack, jira and others). Read-only: a GET on the connector's own address, with the human's "
      "token added for you; the token is never shown to you. Give the connector's name and a path with its query, "
      "such as /repos/owner/name or /users/me/messages?q=is:unread. Notion and Linear search over POST: give a body "
      "too (notion: POST /v1/search or /v1/databases/<id>/query; linear: /graphql with {\"query\": \"{ ... }\"}, "
      "queries only). Call with path / to see an example for that connector.",
      obj({{"connector", text_param("the connector's name")},
           {"path", text_param("path on that connector, starting with /")},
           {"body", object_param("only for Notion and Linear searches")}},
          {"connector", "path"})));
  // The members of params differ from action to action, so the schema says no more than "object"
  // and the shapes are listed in the description. A new or changed action needs its shape written
  // there, or the model cannot know what to send.
  out.push_back(tool(
      "connector_write",
      "Ask to write to a connector the human has set up: comment on a GitHub issue, open an issue, create or "
      "comment on a Linear issue, save a Gmail draft (never sends), add a Google Calendar event (no guests), add a "
      "Notion page, or post to Slack. Nothing is sent until the human approves it: this files a petition showing "
      "exactly what would be sent, and the result arrives as a new message. Actions: github comment {repo, number, "
      "body}, github open_issue {repo, title, body}, linear create_issue {team_id, title, description}, linear "
      "comment {issue_id, body}, gmail draft {to, subject, body}, google-calendar create_event {summary, start, end, "
      "description}, notion add_page {parent_page_id, title, body}, slack post {channel, text}.",
      obj({{"connector", text_param("the connector's name")},
           {"action", text_param("one of the actions listed for that connector")},
           {"params", object_param("the action's parameters")}},
          {"connector", "action", "params"})));
}

void petition(std::vector<ToolSpec>& out) {
  // The kinds leave out "sandbox", which ask_and_wait files by itself, so a call that keeps to
  // this schema cannot name it.
  out.push_back(tool("petition",
                     "Bring something to the human: a question only they can answer, or an objection to an "
                     "instruction. Their answer arrives later as a new message; end your turn after petitioning.",
                     obj({{"kind", enum_param({"question", "objection"})},
                          {"text", text_param("what you need from the human")}},
                         {"kind", "text"})));
}

// The ids in this text are written by hand, while the values the schema accepts come from
// buildable_ids. A change to the catalogue has to be made in both, or the model is told of things
// it cannot choose.
constexpr std::string_view kBuild =
    "Build from the village's stores. Buildings, items, land and decorations are paid for in full from goods (coins "
    "only buy decorations that have a coin price); for a landmark, everything the stores can give goes toward it "
    "and it rises as more goes in. Eras open in order by finishing each landmark: Tolvet (quarry: stone; "
    "carpenters_bench: planks; flour_mill: flour; landmark meeting_hall, which opens trading with friends), Village "
    "(dock: fish; ropewalk: rope; henhouse: eggs and feathers; sheepfold: wool; weavers_cottage: cloth; "
    "communal_oven: bread; stonemasons_shed: cut stone; fishing_net; landmark market_square, which opens carts to "
    "other villages), Town (inn: visits; smokehouse; barrel; sail; boatyard; rowing_skiff; marsh_garden and "
    "footbridge: more plots; landmark lighthouse), Port (harbor; coastal_sailboat; pier_extension; shell_garden; "
    "festival_green; tide_observatory; landmark castle_keep), Realm (founding_boat; communal_orchard; "
    "story_pavilion; keepsake_quilt). Decorations: bench, lantern_post, grain_border, flower_wheelbarrow, "
    "stone_path, rope_fence, bunting, feather_cushions, village_banner, handcart. Build what the human would want; "
    "it fails if the era, workshop or stores aren't ready.";

void found(std::vector<ToolSpec>& out) {
  // The model is optional: a call without it, or with an empty one, asks for the village's
  // default.
  out.push_back(tool(
      "hire_agent",
      "Build a new specialist cottage when no neighbour can do an errand well (for example a translator, a coder or "
      "a spreadsheet tidier). Cottages are free. It's ready once the human places its cottage: then ask it. It gets "
      "web, files, library, notes "
      "and mail, but no shell. Don't hire for one-off small things you can do yourself.",
      obj({{"name", text_param("short lowercase name, e.g. translator")},
           {"role", text_param("one-line role")},
           {"prompt", text_param("its instructions: what it does and how it should answer")},
           {"model", text_param("model id; leave empty for the village's default")}},
          {"name", "role", "prompt"})));
  // One schema covers both kinds of plan. Role and prompt matter only for a cottage, so they
  // cannot be required without forcing them on buildings too; a cottage plan that lacks them still
  // fits the schema.
  out.push_back(tool(
      "plan_construction",
      "Pin a plan to the Builder's board instead of building now: a building from the shop (or its next level), or "
      "a cottage for a new agent. The human approves plans; an approved plan is built as soon as the stores can "
      "pay. Use it for anything the stores can't afford yet, or that the human should weigh first.",
      obj({{"kind", enum_param({"building", "cottage"})},
           {"what", text_param("a catalog id (see the build tool), or the new agent's name")},
           {"why", text_param("one sentence for the board")},
           {"role", text_param("for a cottage: the new agent's one-line role")},
           {"prompt", text_param("for a cottage: its instructions")}},
          {"kind", "what", "why"})));
  // The two names are not interchangeable: keep is the agent that remains and absorb the one that
  // joins it.
  out.push_back(tool(
      "suggest_merge",
      "Suggest to the human that two agents whose work overlaps become one house (one agent doing both jobs, with "
      "both sets of tools and notes). Only the human can approve it; it never happens on its own. Use it rarely, "
      "when two agents keep handing the same kind of work back and forth.",
      obj({{"keep", text_param("the agent that stays (its name)")},
           {"absorb", text_param("the agent that joins it")},
           {"reason", text_param("one or two sentences: why they'd work better as one")}},
          {"keep", "absorb", "reason"})));
  // buildable_ids returns an empty list, so the enum holds no value that a call could give.
  out.push_back(tool("build", kBuild, obj({{"kind", enum_param(buildable_ids())}}, {"kind"})));
}

}  // namespace

Json obj(Json properties, const std::vector<std::string>& required) {
  // A null Json, as a default-made one is, would be written as null, but a schema needs an object
  // here even when a tool has no parameters.
  if (properties.is_null()) properties = Json::object();
  // An empty list of names stays an array, []. The names are not checked against the properties,
  // so a misspelt one would go unnoticed here and demand a parameter that the schema does not
  // describe.
  return Json{{"type", "object"}, {"properties", std::move(properties)}, {"required", Json(required)}};
}

// The order of the result is fixed by the calls below and not by the agent's list. Unknown family
// names are ignored and repeated ones count once: {"web", "mail", "web"} gives ask and send,
// followed by the four web tools.
std::vector<ToolSpec> build_specs(const AgentRow& agent) {
  auto has = [&](std::string_view family) {
    return std::find(agent.tools.begin(), agent.tools.end(), family) != agent.tools.end();
  };
  std::vector<ToolSpec> out;
  if (has("mail")) mail(out, agent.is_mayor);
  if (has("library")) library(out);
  if (has("notes")) notes(out);
  if (has("shell")) shell(out);
  if (has("files")) files(out);
  if (has("web")) web(out);
  if (has("petition")) petition(out);
  if (has("found")) found(out);
  return out;
}

std::shared_ptr<const std::vector<ToolSpec>> shared_specs(const AgentRow& agent) {
  // The list depends only on which families are named and on `is_mayor`: one kept list for each.
  static constexpr std::string_view kFamilies[] = {"mail",  "library", "notes",    "shell",
                                                   "files", "web",     "petition", "found"};
  // Bit 0 stands for the mayor and bit i + 1 for family i. A mayor with mail (index 0) and files
  // (index 4) gets 1 + 2 + 32 = 35. A family added to build_specs must be added to kFamilies too,
  // or agents with and without it would share one list.
  unsigned key = agent.is_mayor ? 1u : 0u;
  for (std::size_t i = 0; i < std::size(kFamilies); ++i)
    if (std::find(agent.tools.begin(), agent.tools.end(), kFamilies[i]) != agent.tools.end()) key |= 2u << i;
  static std::mutex mu;
  // With eight families the size is 2 << 8 = 512, and the largest key, with every bit set, is 511,
  // so the index stays in range.
  static std::array<std::shared_ptr<const std::vector<ToolSpec>>, 2u << std::size(kFamilies)> kept;
  // Held through the build as well, so two threads asking for the same key cannot both fill the
  // slot or read it half written.
  std::lock_guard lock(mu);
  auto& slot = kept[key];
  // Built at the first request for this key and kept until the program ends. Anything else that
  // build_specs came to depend on would have to enter the key, or a stale list would be returned.
  if (!slot) slot = std::make_shared<const std::vector<ToolSpec>>(build_specs(agent));
  // The caller gets its own pointer to a constant list and can read it after the lock is gone.
  return slot;
}

// Copies the whole list, so the caller may change its own without touching the kept one. Code that
// only reads can use shared_specs and spare the copy.
std::vector<ToolSpec> specs_for(const AgentRow& agent) { return *shared_specs(agent); }

}  // namespace tolvet::tools
