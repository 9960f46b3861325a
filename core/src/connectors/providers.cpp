/*
 * Describes the sign-in providers and works out whether each can be used now. The fixed table says
 * how a provider is reached: direct ones have a loopback host and a token address, brokered ones
 * have neither and go through Wendle's service. Client ids and keys come from one settings object
 * behind a mutex, which readers copy; Google can also use a client file from the data home.
 * `ready` combines these into a reason or none, and `views` adds which logins the vault holds.
 */
#include "connectors/providers.hpp"

#include "base/files.hpp"
#include "base/text.hpp"
#include "connectors/build_values.hpp"
#include "connectors/grants.hpp"
#include "connectors/presets.hpp"
#include "settings/vault.hpp"

#include <fmt/format.h>

#include <mutex>

namespace tolvet::oauth {

namespace {

// The largest Google client file read; real ones are well under a kilobyte.
constexpr std::size_t kClientFileMax = 64 * 1024;

// Write logins and read logins are checked against full scope texts, so the short names get the
// same prefix as in the presets.
std::vector<std::string> google_scopes(std::initializer_list<const char*> names) {
  std::vector<std::string> out;
  for (const char* n : names) out.push_back(std::string(connectors::kGoogleScopes) + n);
  return out;
}

// Fields are filled by position, in the order `Provider` declares them. A provider's service names
// must equal the preset names, because `provider_for` compares them exactly. The loopback host
// decides `direct()`, so it and the token address are set or left out together. `pkce` is separate
// from that: Linear is brokered and still uses it.
std::vector<Provider> make_providers() {
  // Slack takes its scopes in "user_scope", separated by commas, where Google uses "scope" and
  // blanks. Linear's write scopes repeat "read", while Google's two write scopes include no read
  // scope. Google issues a refresh token just for offline access, and asking for consent again
  // makes it issue one on a repeated sign-in.
  return {
      {"google",
       "Google",
       {"gmail", "google-calendar", "google-drive", "google-docs", "google-sheets", "google-tasks"},
       "Gmail, Calendar, Drive, Docs, Sheets and Tasks, read-only",
       "https://accounts.google.com/o/oauth2/v2/auth",
       "https://oauth2.googleapis.com/token",
       google_scopes({"gmail.readonly", "calendar.readonly", "drive.readonly", "documents.readonly",
                      "spreadsheets.readonly", "tasks.readonly"}),
       google_scopes({"gmail.compose", "calendar.events"}),
       "scope",
       " ",
       {{"access_type", "offline"}, {"prompt", "consent"}},
       "127.0.0.1",
       true},
      {"microsoft",
       "Microsoft 365",
       {"microsoft-365"},
       "Outlook mail, Outlook calendar and OneDrive, read-only",
       "https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
       "https://login.microsoftonline.com/common/oauth2/v2.0/token",
       {"offline_access", "User.Read", "Mail.Read", "Calendars.Read", "Files.Read"},
       {},
       "scope",
       " ",
       {{"response_mode", "query"}, {"prompt", "select_account"}},
       "localhost",
       true},
      {"slack",
       "Slack",
       {"slack"},
       "channels you're in, read-only",
       "https://slack.com/oauth/v2/authorize",
       "",
       {"channels:read", "channels:history", "groups:read", "groups:history", "users:read", "search:read"},
       {"chat:write"},
       "user_scope",
       ",",
       {},
       std::nullopt,
       false},
      {"notion",
       "Notion",
       {"notion"},
       "the pages you pick, read-only",
       "https://api.notion.com/v1/oauth/authorize",
       "",
       {},
       {},
       "scope",
       " ",
       {{"owner", "user"}},
       std::nullopt,
       false},
      {"linear",
       "Linear",
       {"linear"},
       "issues and projects, read-only",
       "https://linear.app/oauth/authorize",
       "",
       {"read"},
       {"read", "issues:create", "comments:create"},
       "scope",
       ",",
       {{"prompt", "consent"}},
       std::nullopt,
       true},
      {"todoist",
       "Todoist",
       {"todoist"},
       "tasks and projects, read-only",
       "https://todoist.com/oauth/authorize",
       "",
       {"data:read"},
       {},
       "scope",
       ",",
       {},
       std::nullopt,
       false},
  };
}

// Held by both functions that touch `settings_ref()`, for as long as they use the reference.
std::mutex settings_mu;

// Starts from the values of the build at first use. The reference is to shared state, so a caller
// must hold `settings_mu`.
BuildSettings& settings_ref() {
  static BuildSettings s{built::kGoogleClientId,  built::kSlackClientId,
                         built::kNotionClientId,  built::kLinearClientId,
                         built::kTodoistClientId, Secret(built::kGoogleDesktopSecret),
                         built::kBrokerKey};
  return s;
}

// Blanks are trimmed for the test alone; a value that passes is returned as it was given.
std::optional<std::string> present(const std::string& value) {
  if (text::trim(value).empty()) return std::nullopt;
  return value;
}

// The text member `name` of `o`, when `o` is an object holding it as a string.
const std::string* text_member(const Json& o, const char* name) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(name);
  if (it == o.end() || !it->is_string()) return nullptr;
  // Points into `o`, so it lasts until `o` is changed or destroyed.
  return it->get_ptr<const std::string*>();
}

}  // namespace

const std::vector<Provider>& providers() {
  static const std::vector<Provider> table = make_providers();
  return table;
}

const Provider* provider(std::string_view id) {
  for (const auto& p : providers())
    if (p.id == id) return &p;
  return nullptr;
}

// No connector is listed under two providers, so the order of the search doesn't matter. "github"
// and "jira", for example, have no provider and give null.
const Provider* provider_for(std::string_view connector) {
  for (const auto& p : providers())
    for (const auto& s : p.services)
      if (s == connector) return &p;
  return nullptr;
}

// The copy is made under the lock, so a later replacement doesn't alter what a caller already
// holds.
BuildSettings build_settings() {
  std::lock_guard lock(settings_mu);
  return settings_ref();
}

void set_build_settings(BuildSettings settings) {
  std::lock_guard lock(settings_mu);
  settings_ref() = std::move(settings);
}

std::optional<std::string> client_id(std::string_view provider_id) {
  BuildSettings s = build_settings();
  if (provider_id == "google") return present(s.google_client_id);
  if (provider_id == "slack") return present(s.slack_client_id);
  if (provider_id == "notion") return present(s.notion_client_id);
  if (provider_id == "linear") return present(s.linear_client_id);
  if (provider_id == "todoist") return present(s.todoist_client_id);
  return std::nullopt;  // Microsoft has no client in this build
}

// Tests for blanks like `present`, which takes a plain string and can't be given a `Secret`.
std::optional<Secret> google_desktop_secret() {
  BuildSettings s = build_settings();
  if (text::trim(s.google_desktop_secret.expose()).empty()) return std::nullopt;
  return s.google_desktop_secret;
}

std::optional<std::string> broker_key() { return present(build_settings().broker_key); }

std::filesystem::path own_client_path(const std::filesystem::path& home) {
  return home / "connectors" / "google-client.json";
}

std::optional<OwnClient> own_google_client(const std::filesystem::path& home) {
  Secret text;
  try {
    std::string raw = read_bounded(own_client_path(home), kClientFileMax, "too large");
    text = Secret(raw);
    // `Secret` has its copy by now, so the plain text read from the file is overwritten at once.
    OPENSSL_cleanse(raw.data(), raw.size());
  } catch (const std::exception&) {
    // A file that can't be read counts as no client, which lets `ready` answer with its usual
    // sentence.
    return std::nullopt;
  }
  auto parsed = json::try_parse(text.expose());
  if (!parsed) return std::nullopt;
  // Chooses one object and stays with it: when "installed" is there but lacks a member, "web" is
  // not tried.
  Json* from = &*parsed;
  if (parsed->is_object()) {
    if (auto it = parsed->find("installed"); it != parsed->end())
      from = &*it;
    else if (auto web = parsed->find("web"); web != parsed->end())
      from = &*web;
  }
  const std::string* id = text_member(*from, "client_id");
  const std::string* secret = text_member(*from, "client_secret");
  if (!id || !secret) return std::nullopt;
  // `id` and `secret` point into the parsed JSON, so the result must be built before the secret is
  // overwritten there.
  OwnClient out{*id, Secret(*secret)};
  // The parser's copy of the secret goes as the file's text does.
  auto& parsed_secret = (*from)["client_secret"].get_ref<std::string&>();
  OPENSSL_cleanse(parsed_secret.data(), parsed_secret.size());
  return out;
}

std::optional<std::string> ready(const std::filesystem::path& home, const Provider& p,
                                 const std::optional<Broker>& broker) {
  // Used wherever the build itself lacks something, which no setting of the user can supply.
  const std::string missing = fmt::format("This build of Wendle has no {} sign-in yet.", p.title);
  if (p.id == "google") {
    // The built-in client needs both its id and its secret. With either blank, the user's own file
    // decides, and it is opened just in that case.
    if (client_id("google") && google_desktop_secret()) return std::nullopt;
    if (own_google_client(home)) return std::nullopt;
    return missing;
  }
  // Google has returned above, so of the present table this concerns Microsoft, which has no
  // client id and gets the `missing` sentence.
  if (p.direct()) {
    if (client_id(p.id)) return std::nullopt;
    return missing;
  }
  // What the build lacks is reported before the missing address, so nobody is sent to Settings for
  // something that can't help.
  if (!client_id(p.id) || !broker_key()) return missing;
  if (broker && !broker->secret.empty()) return std::nullopt;
  return fmt::format(
      "Signing in to {} goes through Wendle's service, so this Mac needs its Wendle address first (Settings → "
      "Phones).",
      p.title);
}

// Providers commonly compare redirect addresses character by character, so a base ending in "/"
// must not yield "//oauth/back".
std::string relay(std::string_view cloud_url) {
  while (!cloud_url.empty() && cloud_url.back() == '/') cloud_url.remove_suffix(1);
  return std::string(cloud_url) + "/oauth/back";
}

Json to_json(const ProviderView& v) {
  return {{"name", v.name},
          {"title", v.title},
          {"services", v.services},
          {"opens", v.opens},
          {"writes", v.writes},
          {"ready", v.ready},
          {"why_not", json::opt(v.why_not)},
          {"signed_in", v.signed_in},
          {"write_signed_in", v.write_signed_in},
          {"own_client_file", json::opt(v.own_client_file)}};
}

std::vector<ProviderView> views(const std::filesystem::path& home, const std::optional<Broker>& broker) {
  std::vector<ProviderView> out;
  for (const auto& p : providers()) {
    ProviderView v;
    v.name = p.id;
    v.title = p.title;
    v.services = p.services;
    v.opens = p.opens;
    v.writes = !p.write_scopes.empty();
    // `ready` is derived from the reason, so the two can't disagree.
    v.why_not = ready(home, p, broker);
    v.ready = !v.why_not;
    // Tells just that a login is stored, whatever its scopes; `signed_in_for` judges a single
    // connector. A provider can be signed in and yet not ready, for instance after its client file
    // was taken away.
    v.signed_in = vault::has(home, login_name(p.id, false));
    v.write_signed_in = vault::has(home, login_name(p.id, true));
    // Filled in whether or not the file exists, as it tells the user where to put one.
    if (p.id == "google") v.own_client_file = own_client_path(home).string();
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace tolvet::oauth
