/*
 * Turns an agent's parameters into the exact request of a fixed write action, without sending it.
 * One table, built on first use, ties each connector and action name to its parameter help and its
 * builder function; the lookups hand out pointers into that table. WriteAction::request refuses
 * missing parameters first and then calls the row's builder, which runs each value through a
 * *_param check before placing it in a path or body. A finished WriteRequest can also be written
 * to JSON and read back.
 */
#include "connectors/writes.hpp"

#include "base/decode.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "crypto/crypto.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace tolvet::connectors {

namespace {

// The mutation text is constant and the agent's values travel as GraphQL variables, so quotes or
// braces in a title can't change the query.
constexpr std::string_view kCreateIssue =
    "mutation($input: IssueCreateInput!) { issueCreate(input: $input) { success issue { identifier url } } }";
constexpr std::string_view kCreateComment =
    "mutation($input: CommentCreateInput!) { commentCreate(input: $input) { success } }";

// Notion takes at most 100 blocks per page and 2000 characters per text item.
constexpr std::size_t kMaxBlocks = 100;
constexpr std::size_t kMaxRun = 2000;

WriteRequest post(std::string path, Json body) { return {"POST", std::move(path), std::move(body)}; }

// Gives the number in its plainest form, so the path holds digits only: "+0042" becomes 42 and
// then "42". "-5" and "4.2" are refused at their first character that isn't a digit.
std::string issue_number(const Json& params) {
  const std::string text = text_param(params, "number", 12);
  std::string_view d = text;
  // Takes off one plus sign at most: a lone "+" leaves nothing and is refused, and "++5" fails in
  // the loop.
  if (!d.empty() && d.front() == '+') d.remove_prefix(1);
  if (d.empty()) throw Error("number should be a whole number");
  std::uint64_t n = 0;
  for (char c : d) {
    if (c < '0' || c > '9') throw Error("number should be a whole number");
    n = n * 10 + static_cast<std::uint64_t>(c - '0');  // at most 12 digits: no overflow
  }
  return std::to_string(n);
}

// The loop variable is unsigned because a signed char would never reach 0x80.
bool ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Cuts text into runs of at most `n` code points.
std::vector<std::string> runs(std::string_view text, std::size_t n) {
  std::vector<std::string> out;
  std::size_t start = 0, count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes are passed over, so a cut falls only where a character starts and each
    // run stays valid UTF-8.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // The cut waits for the next code point, so text of exactly `n` makes one run and no empty
    // one. With n = 2, "abcde" gives "ab", "cd" and "e".
    if (count == n) {
      out.emplace_back(text.substr(start, i - start));
      start = i;
      count = 0;
    }
    ++count;
  }
  if (start < text.size()) out.emplace_back(text.substr(start));
  return out;
}

// Splits at each pair of newlines and drops pieces that are blank after trimming: "a\n\n\n\nb"
// gives "a", an empty piece and "b", so two blocks. A long paragraph stays one block with several
// text items.
Json paragraphs(std::string_view body) {
  Json blocks = Json::array();
  std::size_t from = 0;
  // `from` equals the size when the body ends in a blank line; substr still accepts that position
  // and gives an empty piece.
  while (from <= body.size() && blocks.size() < kMaxBlocks) {
    std::size_t at = body.find("\n\n", from);
    std::string_view piece = body.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from);
    piece = text::trim(piece);
    if (!piece.empty()) {
      Json items = Json::array();
      for (auto& run : runs(piece, kMaxRun)) items.push_back({{"text", {{"content", run}}}});
      blocks.push_back({{"object", "block"}, {"type", "paragraph"}, {"paragraph", {{"rich_text", items}}}});
    }
    if (at == std::string_view::npos) break;
    from = at + 2;
  }
  return blocks;
}

// GitHub keeps the general comments of pull requests under the issues address too, so one path
// serves both.
WriteRequest github_comment(const Json& p) {
  const std::string number = issue_number(p);
  const std::string repo = repo_param(p);
  const std::string body = text_param(p, "body", 20000);
  return post(fmt::format("/repos/{}/issues/{}/comments", repo, number), {{"body", body}});
}

WriteRequest github_open_issue(const Json& p) {
  const std::string repo = repo_param(p);
  const std::string title = text_param(p, "title", 250);
  const std::string body = text_param(p, "body", 20000);
  return post(fmt::format("/repos/{}/issues", repo), {{"title", title}, {"body", body}});
}

// The team id goes into the body, yet it passes the path check, which holds it to the characters
// of an id.
WriteRequest linear_create_issue(const Json& p) {
  const std::string team = path_param(p, "team_id");
  const std::string title = text_param(p, "title", 250);
  const std::string description = text_param(p, "description", 20000);
  return post("/graphql", {{"query", kCreateIssue},
                           {"variables", {{"input", {{"teamId", team}, {"title", title}, {"description", description}}}}}});
}

WriteRequest linear_comment(const Json& p) {
  const std::string issue = path_param(p, "issue_id");
  const std::string body = text_param(p, "body", 20000);
  return post("/graphql", {{"query", kCreateComment}, {"variables", {{"input", {{"issueId", issue}, {"body", body}}}}}});
}

// Builds a whole mail message and sends it base64url-encoded in "raw", the form Gmail takes. The
// header values are checked to be one line, since a line break in one would start another header.
WriteRequest gmail_draft(const Json& p) {
  const std::string to = header_param(p, "to", 300);
  std::string subject = header_param(p, "subject", 300);
  const std::string body = text_param(p, "body", 50000);
  // Mail headers are ASCII, so any other subject becomes a UTF-8 encoded word: "Café" goes out as
  // "=?UTF-8?B?Q2Fmw6k=?=".
  if (!ascii(subject)) subject = "=?UTF-8?B?" + crypto::base64_encode(subject) + "?=";
  const std::string message =
      fmt::format("To: {}\r\nSubject: {}\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n{}", to, subject, body);
  return post("/users/me/drafts", {{"message", {{"raw", crypto::base64url_encode(message)}}}});
}

// Each time carries its own offset, so no time zone member is needed beside "dateTime".
WriteRequest calendar_create_event(const Json& p) {
  const std::string summary = text_param(p, "summary", 300);
  const std::string description = text_param(p, "description", 8000);
  const std::string start = time_param(p, "start");
  const std::string end = time_param(p, "end");
  // No attendees: nobody is invited, and the service is told to send no mail.
  return post("/calendars/primary/events?sendUpdates=none", {{"summary", summary},
                                                             {"description", description},
                                                             {"start", {{"dateTime", start}}},
                                                             {"end", {{"dateTime", end}}}});
}

WriteRequest notion_add_page(const Json& p) {
  const std::string body = text_param(p, "body", 20000);
  Json blocks = paragraphs(body);
  const std::string parent = path_param(p, "parent_page_id");
  const std::string title = text_param(p, "title", 2000);
  // The title's limit of 2000 equals kMaxRun, so it fits one text item and needn't go through
  // runs().
  Json title_text = Json::array();
  title_text.push_back({{"text", {{"content", title}}}});
  Json body_json = Json::object();
  body_json["parent"] = {{"page_id", parent}};
  // operator[] creates the missing objects on the way. The outer "title" names the page property
  // and the inner one holds its value.
  body_json["properties"]["title"]["title"] = std::move(title_text);
  body_json["children"] = std::move(blocks);
  return post("/v1/pages", std::move(body_json));
}

// The path check refuses "#", so "#general" fails and a channel id such as "C0123456" passes.
WriteRequest slack_post(const Json& p) {
  const std::string channel = path_param(p, "channel");
  const std::string text = text_param(p, "text", 4000);
  return post("/chat.postMessage", {{"channel", channel}, {"text", text}});
}

// The parameter names in a row must match those its builder reads: request() checks presence by
// the row, while the builder looks values up by its own literals. Connector and name together are
// the lookup key, so that pair must stay unique.
std::vector<WriteAction> make_writes() {
  return {
      {"github", "comment", "comment on an issue or pull request",
       {{"repo", "owner/name"}, {"number", "issue or pull request number"}, {"body", "the comment, in Markdown"}},
       github_comment},
      {"github", "open_issue", "open an issue",
       {{"repo", "owner/name"}, {"title", "the issue's title"}, {"body", "the issue, in Markdown"}},
       github_open_issue},
      {"linear", "create_issue", "create an issue",
       {{"team_id", "the team's id (read it with a query first)"},
        {"title", "the issue's title"},
        {"description", "the issue, in Markdown"}},
       linear_create_issue},
      {"linear", "comment", "comment on an issue",
       {{"issue_id", "the issue's id"}, {"body", "the comment, in Markdown"}}, linear_comment},
      {"gmail", "draft", "save a draft (never sends)",
       {{"to", "who it's for"}, {"subject", "the subject line"}, {"body", "the message, as plain text"}},
       gmail_draft},
      {"google-calendar", "create_event", "add an event to your own calendar (no guests are invited)",
       {{"summary", "the event's title"},
        {"start", "start time, RFC 3339"},
        {"end", "end time, RFC 3339"},
        {"description", "notes for the event"}},
       calendar_create_event},
      {"notion", "add_page", "add a page under a page you've shared with the integration",
       {{"parent_page_id", "the page to add it under"},
        {"title", "the new page's title"},
        {"body", "the page's text; blank lines start new paragraphs"}},
       notion_add_page},
      {"slack", "post", "post a message to a channel",
       {{"channel", "the channel's id, e.g. C0123456"}, {"text", "the message"}}, slack_post},
  };
}

// Strict about type: a number isn't turned into text here.
std::string text_field(const Json& v) {
  if (!v.is_string()) throw decode::invalid_type(v, "a string");
  return v.get<std::string>();
}

}  // namespace

// Accepts an object or a three-element array. Method and path must be strings, while the body may
// be any JSON value, null included, as long as it is present.
WriteRequest WriteRequest::from_json(const Json& v) {
  if (v.is_object()) {
    for (const char* name : {"method", "path", "body"})
      if (!v.contains(name)) throw decode::missing_field(name);
    return {text_field(v.at("method")), text_field(v.at("path")), v.at("body")};
  }
  if (v.is_array()) {
    if (v.size() < 3)
      throw Error(fmt::format("invalid length {}, expected struct WriteRequest with 3 elements", v.size()));
    if (v.size() > 3) throw Error(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    return {text_field(v[0]), text_field(v[1]), v[2]};
  }
  throw decode::invalid_type(v, "struct WriteRequest");
}

Json to_json(const WriteRequest& r) { return {{"method", r.method}, {"path", r.path}, {"body", r.body}}; }

// Null and "" count as not given, but 0 and false pass here and are left to the builder. Input
// that isn't an object fails on the first parameter. Parameters are checked in table order, so the
// error names the first one missing.
WriteRequest WriteAction::request(const Json& given) const {
  for (const auto& [param, help] : params) {
    const Json* v = nullptr;
    if (given.is_object())
      if (auto it = given.find(param); it != given.end()) v = &*it;
    if (!v || v->is_null() || (v->is_string() && v->get_ref<const std::string&>().empty()))
      throw Error(fmt::format("{} needs {}", name, param));
  }
  return build(given);
}

// The table is built once, thread-safely, and isn't changed afterwards, so pointers to its rows
// stay valid while the process runs.
const std::vector<WriteAction>& writes() {
  static const std::vector<WriteAction> table = make_writes();
  return table;
}

// The action name alone isn't enough: both "github" and "linear" have a "comment". The row still
// belongs to the table, so callers must not free it.
const WriteAction* write_action(std::string_view connector, std::string_view action) {
  for (const auto& w : writes())
    if (w.connector == connector && w.name == action) return &w;
  return nullptr;
}

// An unknown connector gives an empty list, not an error.
std::vector<const WriteAction*> write_actions(std::string_view connector) {
  std::vector<const WriteAction*> out;
  for (const auto& w : writes())
    if (w.connector == connector) out.push_back(&w);
  return out;
}

}  // namespace tolvet::connectors
