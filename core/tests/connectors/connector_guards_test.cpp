#include "connectors/guards.hpp"

#include "base/error.hpp"

#include <gtest/gtest.h>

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
  };
  for (const auto& [query, want] : cases) EXPECT_EQ(graphql_reads_only(query), want) << query;
}
