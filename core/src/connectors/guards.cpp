#include "connectors/guards.hpp"

#include "base/error.hpp"

#include <fmt/format.h>

namespace tolvet::connectors {

namespace {

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// GraphQL ends a line at a line feed, a carriage return, or the two together.
bool line_end(char c) { return c == '\n' || c == '\r'; }

// The text with its "#" comments cut and its line ends made blanks. A "#" starts a comment only
// outside "..." strings (which cannot hold a line end) and """...""" block strings; a comment runs
// up to the next line end, whichever of the three forms it takes.
std::string without_comments(std::string_view q) {
  enum class In { code, string, block };
  In in = In::code;
  std::string out;
  out.reserve(q.size());
  for (std::size_t i = 0; i < q.size(); ++i) {
    const char c = q[i];
    if (line_end(c)) {
      if (in == In::string) in = In::code;
      out.push_back(' ');
      continue;
    }
    switch (in) {
      case In::code:
        if (c == '#') {
          while (i + 1 < q.size() && !line_end(q[i + 1])) ++i;
          continue;
        }
        if (q.compare(i, 3, "\"\"\"") == 0) {
          out.append("\"\"\"");
          i += 2;
          in = In::block;
          continue;
        }
        if (c == '"') in = In::string;
        break;
      case In::string:
        if (c == '\\' && i + 1 < q.size() && !line_end(q[i + 1])) {
          out.push_back(c);
          out.push_back(q[++i]);
          continue;
        }
        if (c == '"') in = In::code;
        break;
      case In::block:
        if (q.compare(i, 4, "\\\"\"\"") == 0) {
          out.append("\\\"\"\"");
          i += 3;
          continue;
        }
        if (q.compare(i, 3, "\"\"\"") == 0) {
          out.append("\"\"\"");
          i += 2;
          in = In::code;
          continue;
        }
        break;
    }
    out.push_back(c);
  }
  return out;
}

// Whether a run of word characters, lower-cased, is `word`, or ends in it after a number (a lenient
// reader takes "1mutation" for the number 1 and the name "mutation").
bool names(std::string_view run, std::string_view word) {
  if (run == word) return true;
  return !run.empty() && run.front() >= '0' && run.front() <= '9' && run.ends_with(word);
}

// Whether the path is `{prefix}<id>/query` with one non-empty id segment.
bool query_of_one(std::string_view path, std::string_view prefix) {
  constexpr std::string_view kQuery = "/query";
  if (!path.starts_with(prefix) || !path.ends_with(kQuery) || path.size() <= prefix.size() + kQuery.size())
    return false;
  const std::string_view id = path.substr(prefix.size(), path.size() - prefix.size() - kQuery.size());
  return id.find('/') == std::string_view::npos;
}

}  // namespace

bool graphql_reads_only(std::string_view query) {
  const std::string text = without_comments(query);
  std::string word;
  auto refused = [&] { return names(word, "mutation") || names(word, "subscription"); };
  for (char c : text) {
    if (word_char(c)) {
      word.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
      continue;
    }
    if (refused()) return false;
    word.clear();
  }
  return !refused();
}

void read_post_allowed(std::string_view name, std::string_view path, const Json& body) {
  // Nothing after a "#" is sent, so a path holding one is never what it seems.
  const bool fragment = path.find('#') != std::string_view::npos;
  const std::string_view cut = path.substr(0, path.find('?'));
  if (name == "notion") {
    if (!fragment && (cut == "/v1/search" || query_of_one(cut, "/v1/databases/") ||
                      query_of_one(cut, "/v1/data_sources/")))
      return;
    throw Error("on notion, a body only goes with POST /v1/search or /v1/databases/<id>/query");
  }
  if (name == "linear") {
    if (fragment || cut != "/graphql") throw Error("on linear, a body only goes with POST /graphql");
    const Json* query = nullptr;
    if (body.is_object())
      if (auto it = body.find("query"); it != body.end() && it->is_string()) query = &*it;
    if (!query) throw Error("give the GraphQL as body.query");
    if (!graphql_reads_only(query->get_ref<const std::string&>()))
      throw Error("only GraphQL queries: no mutations or subscriptions");
    return;
  }
  throw Error(fmt::format("{} only takes plain reads; leave out the body", name));
}

}  // namespace tolvet::connectors
