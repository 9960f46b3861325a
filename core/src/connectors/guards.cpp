#include "connectors/guards.hpp"

#include "base/error.hpp"

#include <fmt/format.h>

namespace tolvet::connectors {

namespace {

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The text with its "#" comments cut and its lines joined by one space. A "#" starts a comment
// only outside "..." strings (which end at their line) and """...""" block strings.
std::string without_comments(std::string_view q) {
  enum class In { code, string, block };
  In in = In::code;
  std::string out;
  out.reserve(q.size());
  for (std::size_t i = 0; i < q.size(); ++i) {
    const char c = q[i];
    if (c == '\n') {
      if (in == In::string) in = In::code;
      out.push_back(' ');
      continue;
    }
    switch (in) {
      case In::code:
        if (c == '#') {
          while (i + 1 < q.size() && q[i + 1] != '\n') ++i;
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
        if (c == '\\' && i + 1 < q.size() && q[i + 1] != '\n') {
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

}  // namespace

bool graphql_reads_only(std::string_view query) {
  const std::string text = without_comments(query);
  std::string word;
  auto refused = [&] { return word == "mutation" || word == "subscription"; };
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
  const std::string_view cut = path.substr(0, path.find('?'));
  if (name == "notion") {
    if (cut == "/v1/search" || (cut.starts_with("/v1/databases/") && cut.ends_with("/query")) ||
        (cut.starts_with("/v1/data_sources/") && cut.ends_with("/query")))
      return;
    throw Error("on notion, a body only goes with POST /v1/search or /v1/databases/<id>/query");
  }
  if (name == "linear") {
    if (cut != "/graphql") throw Error("on linear, a body only goes with POST /graphql");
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
