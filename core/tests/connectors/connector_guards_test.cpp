#include "connectors/guards.hpp"

#include "base/error.hpp"
#include "connectors/join.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <random>

using namespace tolvet;
using namespace tolvet::connectors;

namespace {

const std::string kNotion = "on notion, a body only goes with POST /v1/search or /v1/databases/<id>/query";
const std::string kLinearPath = "on linear, a body only goes with POST /graphql";
const std::string kBodyQuery = "give the GraphQL as body.query";
const std::string kQueriesOnly = "only GraphQL queries: no mutations or subscriptions";

// "" when the body is allowed, else the refusal.
std::string refusal(std::string_view name, std::string_view path, const Json& body) {
  try {
    read_post_allowed(name, path, body);
    return "";
  } catch (const Error& e) {
    return e.text();
  }
}

}  // namespace

TEST(ReadPostAllowed, ByConnectorAndPath) {
  const Json search = {{"query", "roadmap"}};
  const Json issues = {{"query", "{ issues { nodes { id title } } }"}};
  const std::vector<std::tuple<std::string, std::string, Json, std::string>> cases = {
      {"notion", "/v1/search", search, ""},
      {"notion", "/v1/search?x=1", search, ""},
      {"notion", "/v1/databases/abc/query", search, ""},
      {"notion", "/v1/data_sources/abc/query", search, ""},
      {"notion", "/v1/databases/abc/query?page=2", search, ""},
      {"notion", "/v1/pages", search, kNotion},
      {"notion", "/v1/search/more", search, kNotion},
      {"notion", "/v1/databases/abc", search, kNotion},
      {"notion", "/x?/v1/search", search, kNotion},
      // One id between the collection and "/query", and no "#" (nothing after it is sent).
      {"notion", "/v1/databases/#/query", search, kNotion},
      {"notion", "/v1/data_sources/#/query", search, kNotion},
      {"notion", "/v1/search#", search, kNotion},
      {"notion", "/v1/databases/query", search, kNotion},
      {"notion", "/v1/databases//query", search, kNotion},
      {"notion", "/v1/data_sources/query", search, kNotion},
      {"notion", "/v1/databases/a/b/query", search, kNotion},
      {"linear", "/graphql#x", issues, kLinearPath},
      {"linear", "/graphql", issues, ""},
      {"linear", "/graphql?x=1", issues, ""},
      {"linear", "/graphql/x", issues, kLinearPath},
      {"linear", "/v1/search", issues, kLinearPath},
      {"linear", "/graphql", Json{{"query", {{"issues", 1}}}}, kBodyQuery},
      {"linear", "/graphql", Json{{"q", "{ issues { id } }"}}, kBodyQuery},
      {"linear", "/graphql", Json("{ issues { id } }"), kBodyQuery},
      {"linear", "/graphql", Json{{"query", "mutation { issueCreate { id } }"}}, kQueriesOnly},
      {"linear", "/graphql", Json{{"query", "MUTATION { issueCreate { id } }"}}, kQueriesOnly},
      {"linear", "/graphql", Json{{"query", "{ issues { id } } # no mutation here"}}, ""},
      {"github", "/search/issues", search, "github only takes plain reads; leave out the body"},
      {"my-notion", "/v1/search", search, "my-notion only takes plain reads; leave out the body"},
  };
  for (const auto& [name, path, body, want] : cases)
    EXPECT_EQ(refusal(name, path, body), want) << name << " " << path << " " << body.dump();
}

TEST(GraphqlReadsOnly, WordsOutsideComments) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"{ issues { nodes { id } } }", true},
      {"query Issues { issues { id } }", true},
      {"mutation { issueCreate(input: {}) { success } }", false},
      {"Mutation{x}", false},
      {"subscription { issueUpdates { id } }", false},
      {"SubScription { x }", false},
      // A longer word that holds one of them is another word.
      {"{ mutations subscriptions mutation_log }", true},
      // The words are refused anywhere, field names and strings included.
      {"{ issue { mutation } }", false},
      {"{ issues(filter: {title: {eq: \"a mutation\"}}) { id } }", false},
      // A comment is cut first, up to its line's end only.
      {"{ issues { id } } # mutation", true},
      {"# mutation\n{ issues { id } }", true},
      {"{ issues { id } } # fine\nmutation { x }", false},
      {"{ a }#mutation\n#subscription\n{ b }", true},
      // A "#" inside a string or block string starts no comment, so it cannot hide what follows.
      {"{ issues(filter: \"#\") { id } } mutation { issueDelete(id: 1) { success } }", false},
      {"{ a(x: \"\\\"#\") } mutation { x }", false},
      {"{ a(x: \"\"\"#\n\"\"\") } mutation { x }", false},
      {"{ a(x: \"\"\"say \\\"\"\"#\"\"\") } mutation { x }", false},
      {"{ a(x: \"#\") } # mutation", true},
      // A string ends at its line: a later "#" is a comment again.
      {"{ a(x: \"open\n} # mutation", true},
      {"", true},
      // A comment ends at a line feed, a carriage return alone, or both.
      {"# note\rmutation { issueDelete(id: 1) { success } }", false},
      {"query { a } #\rmutation { b }", false},
      {"query { a } # x\r\nmutation { b }", false},
      {"# a\r# b\rsubscription { c }", false},
      {"query { a } # mutation\r\n# subscription\r", true},
      // ... and so does a string; an escaped line end is no escape.
      {"{ a(x: \"open\r} # mutation", true},
      {"{ a(x: \"open\\\r} # x\rmutation { b }", false},
      // A block string holds line ends: a "#" in it is no comment, whatever follows.
      {"{ a(x: \"\"\"#\r\"\"\") } mutation { b }", false},
      // Commas, a byte order mark and other Unicode blanks separate words like white space.
      {"query { a },mutation { b }", false},
      {"\xEF\xBB\xBFmutation { b }", false},
      {"query { a }\xC2\xA0mutation\xE2\x80\xA8{ b }", false},
      // U+2028 is no GraphQL line end: the comment goes on over it.
      {"{ a } # x\xE2\x80\xA8mutation", true},
      // A lenient reader takes "1mutation" for a number and the word.
      {"{ a } 1mutation { b }", false},
      {"{ a(x: 1.5e3subscription) }", false},
      {"{ a(mutation_1: 1) }", true},
  };
  for (const auto& [query, want] : cases) EXPECT_EQ(graphql_reads_only(query), want) << query;
}

// The read path end to end: joined onto the address, then judged as it is sent.
TEST(ReadPostAllowed, JudgesThePathAsItIsSent) {
  const std::string kFragment = "give a path without \"#\": what follows it is never sent";
  const std::string kEncoded = "give a plain path, without encoded dots, slashes or control characters";
  const std::string kShape = "give a path that starts with / on the connector, such as /repos/owner/name";
  const Json search = {{"query", "roadmap"}};
  const Json issues = {{"query", "{ issues { nodes { id } } }"}};
  auto judged = [](const std::string& name, const std::string& base, const std::string& path, const Json& body) {
    try {
      read_post_allowed(name, join(base, path).path, body);
      return std::string();
    } catch (const Error& e) {
      return e.text();
    }
  };
  const std::string notion = "https://api.notion.com", linear = "https://api.linear.app";
  const std::vector<std::tuple<std::string, std::string, std::string, Json, std::string>> cases = {
      {"notion", notion, "/v1/databases/#/query", search, kFragment},
      {"notion", notion, "/v1/data_sources/#/query", search, kFragment},
      {"notion", notion, "/v1/search?#/v1/databases/x/query", search, kFragment},
      {"notion", notion, "/v1/databases/abc/query", search, ""},
      {"notion", notion, " /v1/databases/abc/query?page=2 ", search, ""},
      {"notion", notion, "/v1/databases/abc/./query", search, ""},
      // Folded, the dot leaves no id: a POST to the collection itself is refused.
      {"notion", notion, "/v1/databases/./query", search, kNotion},
      {"notion", notion, "/v1/data_sources/./query", search, kNotion},
      {"notion", notion, "/v1/databases/abc/query/.", search, kNotion},
      {"notion", notion, "/v1/search/.", search, kNotion},
      {"notion", notion, "/v1/databases/../query", search, kShape},
      {"notion", notion, "/v1/databases/%2e/query", search, kEncoded},
      {"notion", notion, "/v1/databases/%2E%2E/query", search, kEncoded},
      {"notion", notion, "/v1/databases/a%2Fb/query", search, kEncoded},
      {"notion", notion, "/v1/pages?/v1/search", search, kNotion},
      {"notion", notion, "/v1/databases/%23/query", search, ""},
      {"linear", linear, "/graphql", issues, ""},
      {"linear", linear, "/./graphql?x=1", issues, ""},
      {"linear", linear, "/graphql#", issues, kFragment},
      {"linear", linear, "/graphql/.", issues, kLinearPath},
      {"linear", linear, "/x?/graphql", issues, kLinearPath},
  };
  for (const auto& [name, base, path, body, want] : cases) EXPECT_EQ(judged(name, base, path, body), want) << path;
}

namespace {

// GraphQL's lexical grammar, read apart from the guard: the tokens of a document, or none when the
// document does not lex (a service refuses it then, and runs nothing).
struct Token {
  enum class Kind { name, punct, value } kind;
  std::string text;
};

bool name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool hex(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::optional<std::vector<Token>> lex(std::string_view s) {
  std::vector<Token> out;
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return k < s.size() ? s[k] : '\0'; };
  while (i < s.size()) {
    const char c = s[i];
    // Ignored: byte order mark, tab, space, line ends (LF, CR, CRLF), commas, comments.
    if (s.compare(i, 3, "\xEF\xBB\xBF") == 0) {
      i += 3;
      continue;
    }
    if (c == '\t' || c == ' ' || c == '\n' || c == '\r' || c == ',') {
      ++i;
      continue;
    }
    if (c == '#') {
      while (i < s.size() && s[i] != '\n' && s[i] != '\r') ++i;
      continue;
    }
    if (s.compare(i, 3, "...") == 0) {
      out.push_back({Token::Kind::punct, "..."});
      i += 3;
      continue;
    }
    if (std::string_view("!$&()[]{}:=@|").find(c) != std::string_view::npos) {
      out.push_back({Token::Kind::punct, std::string(1, c)});
      ++i;
      continue;
    }
    if (name_start(c)) {
      std::size_t k = i;
      while (k < s.size() && (name_start(s[k]) || digit(s[k]))) ++k;
      out.push_back({Token::Kind::name, std::string(s.substr(i, k - i))});
      i = k;
      continue;
    }
    if (c == '-' || digit(c)) {
      std::size_t k = i + (c == '-' ? 1 : 0);
      if (!digit(at(k))) return std::nullopt;
      if (at(k) == '0' && digit(at(k + 1))) return std::nullopt;
      while (digit(at(k))) ++k;
      if (at(k) == '.') {
        ++k;
        if (!digit(at(k))) return std::nullopt;
        while (digit(at(k))) ++k;
      }
      if (at(k) == 'e' || at(k) == 'E') {
        ++k;
        if (at(k) == '+' || at(k) == '-') ++k;
        if (!digit(at(k))) return std::nullopt;
        while (digit(at(k))) ++k;
      }
      if (digit(at(k)) || at(k) == '.' || name_start(at(k))) return std::nullopt;
      out.push_back({Token::Kind::value, std::string(s.substr(i, k - i))});
      i = k;
      continue;
    }
    if (s.compare(i, 3, "\"\"\"") == 0) {
      std::size_t k = i + 3;
      for (;;) {
        if (k >= s.size()) return std::nullopt;
        if (s.compare(k, 4, "\\\"\"\"") == 0) {
          k += 4;
        } else if (s.compare(k, 3, "\"\"\"") == 0) {
          k += 3;
          break;
        } else {
          ++k;
        }
      }
      out.push_back({Token::Kind::value, std::string(s.substr(i, k - i))});
      i = k;
      continue;
    }
    if (c == '"') {
      std::size_t k = i + 1;
      for (;;) {
        if (k >= s.size() || s[k] == '\n' || s[k] == '\r') return std::nullopt;
        if (s[k] == '"') {
          ++k;
          break;
        }
        if (s[k] == '\\') {
          const char e = at(k + 1);
          if (e == 'u') {
            if (!(hex(at(k + 2)) && hex(at(k + 3)) && hex(at(k + 4)) && hex(at(k + 5)))) return std::nullopt;
            k += 6;
          } else if (std::string_view("\"\\/bfnrt").find(e) != std::string_view::npos && e != '\0') {
            k += 2;
          } else {
            return std::nullopt;
          }
          continue;
        }
        ++k;
      }
      out.push_back({Token::Kind::value, std::string(s.substr(i, k - i))});
      i = k;
      continue;
    }
    return std::nullopt;  // no token starts with this character
  }
  return out;
}

// Whether the document names an operation other than a query: the name "mutation" or
// "subscription" outside every brace, bracket and parenthesis, where definitions begin.
bool writes(const std::vector<Token>& tokens) {
  int depth = 0;
  for (const auto& t : tokens) {
    if (t.kind == Token::Kind::punct) {
      if (t.text == "{" || t.text == "(" || t.text == "[") ++depth;
      if (t.text == "}" || t.text == ")" || t.text == "]") --depth;
    } else if (t.kind == Token::Kind::name && depth == 0 && (t.text == "mutation" || t.text == "subscription")) {
      return true;
    }
  }
  return false;
}

}  // namespace

TEST(GraphqlReadsOnly, RefusesEveryDocumentInWhichTheGrammarFindsAMutationOrSubscription) {
  const std::vector<std::string> pieces = {
      "query", "mutation", "subscription", "Mutation", "{", "}", "(", ")", "[", "]", "a", "b_1", "x:", "1", "1.5e2",
      "-2", "0", "e", "#", "\"", "\"\"\"", "\\", "\\\"\"\"", "\\u0041", "\\n", "\n", "\r", "\r\n", " ", "\t", ",",
      "\xEF\xBB\xBF", "\xE2\x80\xA8", "\xC2\xA0", "@d", "$v", "...", "fragment F on T", "!", "=", "|", "&", "/"};
  std::mt19937 rng(20261214u);
  std::size_t lexed = 0, found = 0;
  for (int n = 0; n < 200000; ++n) {
    std::string doc;
    const std::size_t count = 1 + rng() % 14;
    for (std::size_t k = 0; k < count; ++k) doc += pieces[rng() % pieces.size()];
    // Half of them end in a mutation, so that what stands before it decides.
    if (rng() % 2 == 0) doc += (rng() % 2 == 0 ? " mutation { b }" : "subscription{c}");
    const auto tokens = lex(doc);
    if (!tokens) continue;
    ++lexed;
    if (!writes(*tokens)) continue;
    ++found;
    if (graphql_reads_only(doc)) {
      std::string shown;
      for (unsigned char ch : doc) shown += (ch < 32 || ch == 127) ? fmt::format("\\x{:02x}", ch) : std::string(1, char(ch));
      ADD_FAILURE() << "judged read-only: " << shown;
      break;
    }
  }
  // The run reaches far enough to mean something.
  EXPECT_GT(lexed, 20000u);
  EXPECT_GT(found, 10000u);
}
