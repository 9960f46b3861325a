#include "connectors/presets.hpp"

#include "base/error.hpp"

#include <gtest/gtest.h>

using namespace tolvet;
using namespace tolvet::connectors;

namespace {

std::string refusal(std::string_view text) {
  try {
    valid_base(text);
  } catch (const Error& e) {
    return e.text();
  }
  return "accepted";
}

}  // namespace

TEST(Presets, SeventeenRowsInTheirOrderWithTheirWaysOfSigningIn) {
  const std::vector<std::pair<std::string, Json>> expected = {
      {"github", {{"kind", "bearer"}}},
      {"gitlab", {{"kind", "bearer"}}},
      {"notion", {{"kind", "bearer"}}},
      {"linear", {{"kind", "raw"}}},
      {"slack", {{"kind", "bearer"}}},
      {"google-calendar", {{"kind", "sign_in"}, {"scope", "https://www.googleapis.com/auth/calendar.readonly"}}},
      {"gmail", {{"kind", "sign_in"}, {"scope", "https://www.googleapis.com/auth/gmail.readonly"}}},
      {"google-drive", {{"kind", "sign_in"}, {"scope", "https://www.googleapis.com/auth/drive.readonly"}}},
      {"google-docs", {{"kind", "sign_in"}, {"scope", "https://www.googleapis.com/auth/documents.readonly"}}},
      {"google-sheets", {{"kind", "sign_in"}, {"scope", "https://www.googleapis.com/auth/spreadsheets.readonly"}}},
      {"google-tasks", {{"kind", "sign_in"}, {"scope", "https://www.googleapis.com/auth/tasks.readonly"}}},
      {"microsoft-365", {{"kind", "sign_in"}, {"scope", ""}}},
      {"jira", {{"kind", "basic"}}},
      {"todoist", {{"kind", "bearer"}}},
      {"airtable", {{"kind", "bearer"}}},
      {"sentry", {{"kind", "bearer"}}},
      {"vercel", {{"kind", "bearer"}}},
  };
  ASSERT_EQ(presets().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Preset& p = presets()[i];
    EXPECT_EQ(p.name, expected[i].first);
    EXPECT_EQ(to_json(p.auth), expected[i].second) << p.name;
    EXPECT_TRUE(valid_name(p.name)) << p.name;
    EXPECT_NO_THROW(valid_base(p.base_url)) << p.name;
    EXPECT_EQ(p.own_address, p.name == "jira") << p.name;
    EXPECT_EQ(preset(p.name), &p);
  }
}

TEST(Presets, JsonFormLeavesOutTheHeaders) {
  const Preset* github = preset("github");
  ASSERT_NE(github, nullptr);
  ASSERT_EQ(github->headers.size(), 2u);
  EXPECT_EQ(github->headers[0], (std::pair<std::string, std::string>{"accept", "application/vnd.github+json"}));
  EXPECT_EQ(github->headers[1], (std::pair<std::string, std::string>{"x-github-api-version", "2022-11-28"}));
  const Json j = to_json(*github);
  EXPECT_EQ(j, (Json{{"name", "github"},
                     {"title", "GitHub"},
                     {"base_url", "https://api.github.com"},
                     {"auth", {{"kind", "bearer"}}},
                     {"token_help", github->token_help},
                     {"example", "/user/repos?sort=updated"},
                     {"own_address", false}}));
  EXPECT_EQ(preset("notion")->headers,
            (std::vector<std::pair<std::string, std::string>>{{"notion-version", "2022-06-28"}}));
  EXPECT_EQ(to_json(*preset("jira"))["own_address"], true);
}

TEST(Presets, ExamplesAndHelpTextsAsWritten) {
  EXPECT_EQ(preset("notion")->example, "POST /v1/search with body {\"query\": \"roadmap\"}");
  EXPECT_EQ(preset("linear")->example,
            "POST /graphql with body {\"query\": \"{ issues(first: 10) { nodes { identifier title state { name } } } "
            "}\"}");
  EXPECT_EQ(preset("jira")->example, "/search/jql?jql=assignee=currentUser() AND statusCategory!=Done");
  EXPECT_EQ(preset("gitlab")->base_url, "https://gitlab.com/api/v4");
  EXPECT_EQ(preset("gmail")->token_help,
            "Sign in with Google once for Gmail, Calendar, Drive, Docs, Sheets and Tasks. Wendle asks only to read your "
            "mail; it can't send or delete.");
  EXPECT_EQ(preset("microsoft-365")->token_help,
            "Sign in with Microsoft once for Outlook mail, calendar and OneDrive. Wendle asks only to read.");
  // Texts that begin with the service's address continue with the quoted rest directly.
  const std::vector<std::pair<std::string, std::string>> tails = {
      {"github",
       " → Settings → Developer settings → Fine-grained tokens. Give it read-only access to the repositories you "
       "choose."},
      {"notion", "/profile/integrations → New integration, with only Read content. Then share the pages it may read "
                 "with it."},
      {"jira", " → Security → API tokens. Save it as your-email:the-token, and use your own site's address."},
      {"vercel", "/account/tokens → a token scoped to your team."},
  };
  for (const auto& [name, tail] : tails) {
    const std::string& help = preset(name)->token_help;
    ASSERT_GT(help.size(), tail.size()) << name;
    EXPECT_TRUE(help.starts_with("https://")) << name;
    EXPECT_EQ(help.substr(help.size() - tail.size()), tail) << name;
  }
}

TEST(Presets, NamesAreCaseSensitive) {
  EXPECT_EQ(preset("GitHub"), nullptr);
  EXPECT_EQ(preset("nope"), nullptr);
  EXPECT_NE(preset("github"), nullptr);
}

TEST(ConnectorNames, Rules) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {"GitHub", false},
      {"my_api", false},
      {std::string(41, 'a'), false},
      {"a b", false},
      {"caf\xC3\xA9", false},
      {std::string(38, 'a') + "-9", true},
      {"github", true},
      {"x", true},
      {"my-api-2", true},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(valid_name(name), ok) << name;
}

TEST(BaseAddresses, MessagesAndTrimming) {
  const std::string kAbsolute = "give the connector's full https address";
  const std::string kHttps = "a connector's address must be https";
  const std::string kLogin = "a connector's address can't carry a login; add the token separately";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://api.example.com", kHttps},
      {"ftp://files.example.com", kHttps},
      {"https://user:pass@api.example.com", kLogin},
      {"https://user@api.example.com", kLogin},
      {"api.example.com/v1", kAbsolute},
      {"/v1/things", kAbsolute},
      {"", kAbsolute},
      {"not an address", kAbsolute},
      {"  https://api.example.com/v1  ", "accepted"},
      {"https://api.example.com", "accepted"},
      {"https://your-site.atlassian.net/rest/api/3", "accepted"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(refusal(text), want) << text;
  EXPECT_EQ(valid_base("\t https://api.example.com/v1 \n"), "https://api.example.com/v1");
}

TEST(ConnectorNames, WriteTokenName) { EXPECT_EQ(write_token_name("github"), "github.write"); }
