/*
 * Holds the table of built-in connectors and the checks for names and addresses that people enter.
 * The table is built at the first `presets()` call and then shared unchanged, so pointers from
 * `preset()` stay valid while the program runs. A preset's name is its key elsewhere too: the
 * providers list it among their services, and the vault stores the connector's token under it.
 * `to_json` gives the interface's form of an entry.
 */
#include "connectors/presets.hpp"

#include "base/error.hpp"
#include "base/text.hpp"
#include "connectors/url.hpp"

namespace tolvet::connectors {

namespace {

// Opens the help text of the six Google presets; the blank at the end separates it from the
// sentence added to it.
const std::string kSignInGoogle = "Sign in with Google once for Gmail, Calendar, Drive, Docs, Sheets and Tasks. ";

Auth bearer() { return {Auth::Kind::bearer, {}}; }
// The full scope text built here is compared with the scopes granted at sign-in, so it has to
// equal an entry of the Google provider's `read_scopes`. Changing a scope in one table alone would
// leave the connector without a covering sign-in.
Auth google(std::string_view scope) { return {Auth::Kind::sign_in, std::string(kGoogleScopes) + std::string(scope)}; }

// Fields are filled by position: name, title, base address, login, headers, help, example, own
// address. Several neighbours are plain strings, so a swapped pair would still compile. The
// examples are written relative to the base address, which may already hold a path: Gmail's base
// ends in "/gmail/v1" and its example starts with "/users/me".
std::vector<Preset> make_presets() {
  return {
      {"github", "GitHub", "https://api.github.com", bearer(),
       {{"accept", "application/vnd.github+json"}, {"x-github-api-version", "2022-11-28"}},
       "https://github.com → Settings → Developer settings → Fine-grained tokens. Give it read-only access to the "
       "repositories you choose.",
       "/user/repos?sort=updated", false},
      {"gitlab", "GitLab", "https://gitlab.com/api/v4", bearer(), {},
       "https://gitlab.com → Preferences → Access tokens. Tick only read_api.",
       "/projects?membership=true&order_by=last_activity_at", false},
      {"notion", "Notion", "https://api.notion.com", bearer(), {{"notion-version", "2022-06-28"}},
       "https://www.notion.so/profile/integrations → New integration, with only Read content. Then share the pages it "
       "may read with it.",
       R"(POST /v1/search with body {"query": "roadmap"})", false},
      {"linear", "Linear", "https://api.linear.app", {Auth::Kind::raw, {}}, {},
       "https://linear.app → Settings → Security & access → Personal API keys. Give it Read access only.",
       R"(POST /graphql with body {"query": "{ issues(first: 10) { nodes { identifier title state { name } } } }"})",
       false},
      {"slack", "Slack", "https://slack.com/api", bearer(), {},
       "https://api.slack.com/apps → Create an app → OAuth & Permissions. Add only read scopes (channels:read, "
       "channels:history, users:read), install it, and copy the User OAuth Token.",
       "/conversations.list?limit=50", false},
      {"google-calendar", "Google Calendar", "https://www.googleapis.com/calendar/v3", google("calendar.readonly"), {},
       kSignInGoogle + "Wendle asks only to read.",
       "/calendars/primary/events?singleEvents=true&orderBy=startTime&timeMin=2026-01-01T00:00:00Z", false},
      {"gmail", "Gmail", "https://gmail.googleapis.com/gmail/v1", google("gmail.readonly"), {},
       kSignInGoogle + "Wendle asks only to read your mail; it can't send or delete.",
       "/users/me/messages?q=is:unread&maxResults=10", false},
      {"google-drive", "Google Drive", "https://www.googleapis.com/drive/v3", google("drive.readonly"), {},
       kSignInGoogle + "Wendle asks only to read your files.",
       "/files?q=name contains 'plan'&fields=files(id,name,mimeType,modifiedTime)", false},
      {"google-docs", "Google Docs", "https://docs.googleapis.com/v1", google("documents.readonly"), {},
       kSignInGoogle + "Wendle asks only to read your documents.", "/documents/<document id from the doc's address>",
       false},
      {"google-sheets", "Google Sheets", "https://sheets.googleapis.com/v4", google("spreadsheets.readonly"), {},
       kSignInGoogle + "Wendle asks only to read your spreadsheets.", "/spreadsheets/<spreadsheet id>/values/A1:F50",
       false},
      {"google-tasks", "Google Tasks", "https://tasks.googleapis.com/tasks/v1", google("tasks.readonly"), {},
       kSignInGoogle + "Wendle asks only to read your tasks.", "/users/@me/lists", false},
      {"microsoft-365", "Microsoft 365", "https://graph.microsoft.com/v1.0", {Auth::Kind::sign_in, {}}, {},
       "Sign in with Microsoft once for Outlook mail, calendar and OneDrive. Wendle asks only to read.",
       "/me/messages?$top=10&$select=subject,from,receivedDateTime", false},
      {"jira", "Jira", "https://your-site.atlassian.net/rest/api/3", {Auth::Kind::basic, {}}, {},
       "https://id.atlassian.com → Security → API tokens. Save it as your-email:the-token, and use your own site's "
       "address.",
       "/search/jql?jql=assignee=currentUser() AND statusCategory!=Done", true},
      {"todoist", "Todoist", "https://api.todoist.com/rest/v2", bearer(), {},
       "https://app.todoist.com → Settings → Integrations → Developer. Copy the API token.", "/tasks?filter=today",
       false},
      {"airtable", "Airtable", "https://api.airtable.com/v0", bearer(), {},
       "https://airtable.com/create/tokens → a personal access token with only data.records:read and "
       "schema.bases:read.",
       "/meta/bases", false},
      {"sentry", "Sentry", "https://sentry.io/api/0", bearer(), {},
       "https://sentry.io → Settings → Auth Tokens → a personal token with only read scopes.", "/organizations/",
       false},
      {"vercel", "Vercel", "https://api.vercel.com", bearer(), {},
       "https://vercel.com/account/tokens → a token scoped to your team.", "/v6/deployments?limit=10", false},
  };
}

}  // namespace

Json to_json(const Auth& auth) {
  // There is no default case, so a kind added to the enum needs its own branch here; without one
  // it would fall through to the null below.
  switch (auth.kind) {
    case Auth::Kind::bearer:
      return {{"kind", "bearer"}};
    case Auth::Kind::raw:
      return {{"kind", "raw"}};
    case Auth::Kind::basic:
      return {{"kind", "basic"}};
    case Auth::Kind::sign_in:
      // The one kind that uses `scope`; an empty one is still written out, as for Microsoft 365.
      return {{"kind", "sign_in"}, {"scope", auth.scope}};
  }
  return nullptr;
}

Json to_json(const Preset& p) {
  return {{"name", p.name},           {"title", p.title},     {"base_url", p.base_url},
          {"auth", to_json(p.auth)},  {"token_help", p.token_help}, {"example", p.example},
          {"own_address", p.own_address}};
}

const std::vector<Preset>& presets() {
  // A local static is built once even when several threads make the first call together.
  static const std::vector<Preset> table = make_presets();
  return table;
}

// Null is an ordinary answer, for a connector the human added under another name, so callers test
// the pointer before using it.
const Preset* preset(std::string_view name) {
  for (const auto& p : presets())
    if (p.name == name) return &p;
  return nullptr;
}

// The dot is left out on purpose of the keys: a valid name can't equal another connector's write
// key, such as "gmail.write". Upper case is refused too, which fits the exact comparison in
// `preset`.
bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 40) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

std::string valid_base(std::string_view text) {
  auto url = parse_url(text::trim(text));
  if (!url) throw Error("give the connector's full https address");
  // The address must parse before its parts can be judged, so this test follows the one above. A
  // parsed "http" address is refused here.
  if (url->scheme != "https" || url->host.empty()) throw Error("a connector's address must be https");
  // The base address is part of what `ConnectorView` shows, so a login inside it would be shown
  // along with it.
  if (url->login) throw Error("a connector's address can't carry a login; add the token separately");
  // Returns the parser's text and not the input, so what is kept is the form that was checked.
  return url->text;
}

// For "gmail" this gives "gmail.write", beside the read token stored under "gmail".
std::string write_token_name(std::string_view name) { return std::string(name) + ".write"; }

}  // namespace tolvet::connectors
