/*
 * Runs one agent turn through the `gemini` program and turns its output into an `Outcome`. A turn
 * checks that the program is there and signed in, writes the private settings and system prompt
 * into the run's folder, picks an output format, starts the program and reads its lines under a
 * time limit. The chosen format decides both the arguments and the decoder. In a streaming run the
 * draft rules are applied twice, live for the caller and again over the collected output for the
 * final text. The one state shared between runs is the remembered answer on streaming support,
 * guarded by a mutex.
 */
#include "cli/gemini.hpp"

#include "base/text.hpp"
#include "cli/lines.hpp"
#include "cli/members.hpp"
#include "cli/programs.hpp"
#include "cli/runs.hpp"
#include "crypto/crypto.hpp"
#include "desktop/data_home.hpp"
#include "pricing/model.hpp"
#include "settings/vault.hpp"

#include <openssl/crypto.h>

#include <cstdlib>
#include <mutex>
#include <optional>

namespace tolvet::gemini_cli {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNotInstalled =
    "The Google sign-in needs Google's Gemini CLI. In Settings, choose Install for Gemini.";
constexpr const char* kNotSignedIn = "Sign in with Google first: Settings → Providers → Gemini → Sign in.";
constexpr const char* kSignInMissing =
    "Gemini's Google sign-in is missing or has expired. In Settings, choose Sign in for Gemini, then try again.";
constexpr const char* kTimedOut = "Gemini took more than 30 minutes and was stopped";

constexpr const char* kExcludedTools[] = {"run_shell_command", "glob",           "grep_search",      "list_directory",
                                          "read_file",         "read_many_files", "write_file",       "replace",
                                          "ask_user",          "write_todos",     "save_memory",      "activate_skill",
                                          "get_internal_docs", "enter_plan_mode", "exit_plan_mode",   "google_web_search",
                                          "web_fetch"};

// The variables of this process that the program reads for its sign-in and project; nothing else
// of ours (other providers' keys) reaches it.
const std::vector<std::string> kGoogleVariables = {"GEMINI_API_KEY",        "GEMINI_CLI_HOME",
                                                   "GOOGLE_API_KEY",        "GOOGLE_CLOUD_PROJECT",
                                                   "GOOGLE_CLOUD_LOCATION", "GOOGLE_GENAI_USE_VERTEXAI",
                                                   "GOOGLE_APPLICATION_CREDENTIALS"};

std::optional<fs::path> find() { return claude_code::find_cli("gemini", "TOLVET_GEMINI", {}); }

bool blank(std::string_view s) { return text::trim(s).empty(); }

// Used when the output holds no usable result. Standard error is quoted when it has text, else
// standard output, clipped to 400.
Error no_result(std::string_view out, std::string_view err) {
  return Error("Gemini failed: " + model::clip(text::trim(blank(err) ? out : err), 400));
}

// The last program asked about "stream-json" and its answer.
std::mutex seen_mu;
// Holds one program at a time, so asking about another path replaces the entry. Read and written
// only under `seen_mu`.
std::optional<std::pair<fs::path, bool>> seen;

bool help_offers_stream_json(const fs::path& program, const Waiter& wait) {
  platform::ProcessSpec spec;
  spec.argv = {program.native(), "--help"};
  try {
    spec.env = claude_code::clean_env(program, kGoogleVariables);
  } catch (const std::exception&) {
    // The program's folder cannot go on a search path: the inherited one then.
    spec.env = claude_code::clean_env("/gemini", kGoogleVariables);
    const char* path = std::getenv("PATH");
    // Relies on `clean_env` putting the search path first in the list; the entry's name stays and
    // only its value is replaced.
    spec.env.front().second = path ? path : "";
  }
  spec.env.emplace_back("NO_BROWSER", "true");
  spec.folder = "/";
  const auto said = claude_code::probe(spec, kHelpLimit, wait, 4u << 20);
  // A probe that gives no answer counts as no streaming support.
  return said && said->output.out.find("stream-json") != std::string::npos;
}

}  // namespace

bool available() { return find().has_value(); }

// Looks only at whether credentials are present, not whether they still work; an expired sign-in
// shows up later as an error from the program, which `failure` turns into its own sentence.
bool signed_in() {
  if (std::getenv("GEMINI_API_KEY")) return true;
  auto home = platform::user_home();
  if (!home) return false;
  std::error_code ec;
  // The overload with an error code makes an unreadable path count as not signed in instead of
  // throwing.
  return fs::is_regular_file(*home / ".gemini" / "oauth_creds.json", ec);
}

// The document carries the turn's token in plain text, so whoever dumps it has to wipe both the
// document and the text, as `run` does.
Json settings(std::uint16_t port, const Secret& token) {
  Json exclude = Json::array();
  for (const char* t : kExcludedTools) exclude.push_back(t);
  Json server{{"httpUrl", "http://127.0.0.1:" + std::to_string(port) + "/mcp"},
              {"headers", Json{{"Authorization", "Bearer " + token.expose()}}},
              {"trust", true},
              {"timeout", 900000}};
  // The server name "wendle" must stay the same in `allowed`, in `mcpServers`, in the flag set by
  // `args` and in the path `run` follows to wipe the token.
  return Json{{"admin", Json{{"extensions", Json{{"enabled", false}}}}},
              {"context", Json{{"fileName", Json::array({"WENDLE-NO-CONTEXT.md"})}}},
              {"general", Json{{"enableAutoUpdate", false}}},
              {"hooksConfig", Json{{"enabled", false}}},
              {"mcp", Json{{"allowed", Json::array({"wendle"})}}},
              {"mcpServers", Json{{"wendle", std::move(server)}}},
              {"privacy", Json{{"usageStatisticsEnabled", false}}},
              {"skills", Json{{"enabled", false}}},
              {"tools", Json{{"core", Json::array({"wendle-no-built-in-tools"})}, {"exclude", std::move(exclude)}}}};
}

std::string new_session_id() {
  std::string b = crypto::random_bytes(16);
  // Keeps the low four bits and sets the high ones to version 4: 0xab becomes 0x4b.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0f) | 0x40);
  // Sets the top two bits to binary 10, the standard variant: 0xff becomes 0xbf, so this group
  // starts with 8, 9, a or b.
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // A dash before bytes 4, 6, 8 and 10 gives groups of 8-4-4-4-12 digits: 32 digits and 4
    // dashes, the 36 reserved above.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    // `char` may be signed; without the cast a byte of 0x80 or more could give a negative table
    // index.
    const auto c = static_cast<unsigned char>(b[i]);
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

bool streams(const fs::path& program, const Waiter& wait) {
  {
    std::lock_guard lock(seen_mu);
    if (seen && seen->first == program) return seen->second;
  }
  // Asked without the lock, since the probe can take up to `kHelpLimit`. Two callers may therefore
  // both probe, and the later answer is the one kept.
  const bool flag = help_offers_stream_json(program, wait);
  std::lock_guard lock(seen_mu);
  seen = std::pair{program, flag};
  return flag;
}

std::vector<std::string> args(const Run& run, const std::string& session_id, const std::string& format) {
  // The prompt is joined to its flag with "=", so a prompt that starts with a dash is not read as
  // another option.
  std::vector<std::string> a = {"--prompt=" + run.prompt,       "--output-format", format, "--skip-trust",
                                "--allowed-mcp-server-names", "wendle",          "--approval-mode", "default"};
  const std::string_view model = claude_code::model_after(run.model, "gemini:");
  // With no model named, or "default", the flag is left out and the program chooses.
  if (!model.empty() && model != "default") {
    a.push_back("--model");
    a.push_back(std::string(model));
  }
  // An earlier session is resumed by its id; otherwise the new id is given to the program, so the
  // caller's id and the program's agree from the start.
  a.push_back(run.session ? "--resume" : "--session-id");
  a.push_back(session_id);
  return a;
}

namespace {

// A tool call clears the draft, so it holds only the text since the last one. The result says
// whether there is new text to show, so clearing returns false.
bool apply_draft(const Json& v, std::string& draft) {
  const Json type = v.value("type", Json());
  if (type == "tool_use") {
    draft.clear();
    return false;
  }
  if (type != "message" || v.value("role", Json()) != "assistant") return false;
  const std::string content = claude_code::text_member(v, "content").value_or("");
  // A true `delta` adds to the draft and anything else replaces it: "Hel" followed by a delta "lo"
  // gives "Hello", while a plain "lo" gives "lo".
  const Json delta = v.value("delta", Json());
  if (delta.is_boolean() && delta.get<bool>())
    draft += content;
  else
    draft = content;
  return !content.empty();
}

}  // namespace

bool draft_line(std::string_view line, std::string& draft) {
  auto v = json::try_parse(text::trim(line));
  return v && v->is_object() && apply_draft(*v, draft);
}

// Takes two shapes: counts per model under "models", which are summed, or flat counts on the
// object itself. Missing or invalid counts add nothing.
pricing::Usage usage_of(const Json& stats) {
  using claude_code::whole_count;
  pricing::Usage u;
  const Json models = stats.is_object() ? stats.value("models", Json()) : Json();
  if (models.is_object()) {
    for (const auto& [name, model] : models.items()) {
      const Json tokens = model.is_object() ? model.value("tokens", Json()) : Json();
      std::optional<std::uint64_t> prompt = whole_count(tokens, "prompt");
      if (!prompt) prompt = whole_count(tokens, "input");
      const std::uint64_t cached = whole_count(tokens, "cached").value_or(0);
      // The prompt count includes the cached tokens, which are reported apart: 1000 with 300
      // cached gives 700 input and 300 cache reads. The check keeps the unsigned subtraction from
      // wrapping when cached is larger.
      if (prompt && *prompt >= cached) u.input_tokens += *prompt - cached;
      u.cache_read_tokens += cached;
      std::optional<std::uint64_t> out = whole_count(tokens, "candidates");
      if (!out) out = whole_count(tokens, "output");
      // Thinking tokens count as output: 50 candidates and 20 thoughts give 70.
      u.output_tokens += out.value_or(0) + whole_count(tokens, "thoughts").value_or(0);
    }
    return u;
  }
  // `whole_count` gives nothing for a value that is not an object, so absent stats end as zeros.
  const std::uint64_t cached = whole_count(stats, "cached").value_or(0);
  const std::optional<std::uint64_t> input = whole_count(stats, "input_tokens");
  u.input_tokens = input && *input >= cached ? *input - cached : 0;
  u.output_tokens = whole_count(stats, "output_tokens").value_or(0);
  u.cache_read_tokens = cached;
  return u;
}

// Code 41 or a sign-in word in the message, in any case, gives the sentence that sends the user to
// sign in. The words match as substrings, so "Unauthorized" counts through "auth". Other messages
// are passed on, clipped.
Error failure(std::string_view message, const Json& code) {
  const std::string lower = claude_code::ascii_lower(message);
  const bool code_41 = code.is_number_integer() && code.get<std::int64_t>() == 41;
  if (code_41 || lower.find("auth") != std::string::npos || lower.find("sign in") != std::string::npos ||
      lower.find("login") != std::string::npos)
    return Error(kSignInMissing);
  return Error("Gemini: " + model::clip(text::trim(message), 400));
}

namespace {

Outcome outcome(std::string text, std::string session, const pricing::Usage& u) {
  Outcome o;
  o.text = std::move(text);
  o.session_id = std::move(session);
  o.input_tokens = u.input_tokens;
  o.output_tokens = u.output_tokens;
  o.cache_read = u.cache_read_tokens;
  o.cache_write = u.cache_creation_tokens;
  return o;
}

}  // namespace

Outcome parse_stream(std::string_view out, std::string_view err) {
  std::string draft, full, session;
  pricing::Usage usage;
  std::optional<std::pair<std::string, Json>> error;
  bool result = false;
  claude_code::each_json_line(out, [&](const Json& v) {
    apply_draft(v, draft);
    const Json type = v.value("type", Json());
    if (type == "init") {
      session = claude_code::text_member(v, "session_id").value_or("");
    } else if (type == "message") {
      if (v.value("role", Json()) == "assistant") full += claude_code::text_member(v, "content").value_or("");
    } else if (type == "error") {
      // Leaves the callback for this line only; a warning does not fail the run.
      if (v.value("severity", Json()) == "warning") return;
      // The first error event is kept, since later ones often follow from it. A failed "result"
      // below still replaces it, as it can bring a code.
      if (!error) error = std::pair{claude_code::text_member(v, "message").value_or("the run failed"), Json()};
    } else if (type == "result") {
      if (v.value("status", Json()) == "error") {
        const Json e = v.value("error", Json());
        Json code = e.is_object() ? e.value("code", Json()) : Json();
        error = std::pair{claude_code::text_member(e, "message").value_or("the run failed"), std::move(code)};
      }
      usage = usage_of(v.value("stats", Json()));
      result = true;
    }
  });
  // A reported error wins over text already received; output that ends without a "result" event is
  // a failure too.
  if (error) throw failure(error->first, error->second);
  if (!result) throw no_result(out, err);
  // The answer is the text after the last tool call. When that is blank, as when the run ended on
  // a tool call, all the assistant text is used instead.
  return outcome(blank(draft) ? full : draft, session, usage);
}

Outcome parse(std::string_view out, std::string_view err) {
  // Skips whatever the program printed before the document, up to the first brace. With no brace
  // the text is empty and the run fails as one without a result.
  const auto brace = out.find('{');
  const std::string_view doc = brace == std::string_view::npos ? std::string_view() : out.substr(brace);
  auto v = json::try_parse(text::trim(doc));
  if (!v || !v->is_object()) throw no_result(out, err);
  const Json e = v->value("error", Json());
  // An "error" member fails the run only when it has a text message.
  if (auto message = claude_code::text_member(e, "message"))
    throw failure(*message, e.is_object() ? e.value("code", Json()) : Json());
  return outcome(claude_code::text_member(*v, "response").value_or(""),
                 claude_code::text_member(*v, "session_id").value_or(""), usage_of(v->value("stats", Json())));
}

Outcome run(const Run& r) {
  auto program = find();
  if (!program) throw Error(kNotInstalled);
  // Checked before anything is written, so a turn that cannot start leaves no files behind.
  if (!signed_in()) throw Error(kNotSignedIn);
  const fs::path dot = r.folder / ".gemini";
  try {
    fs::create_directories(dot);
  } catch (const fs::filesystem_error& e) {
    throw Error("could not create the folder " + dot.native(), {e.code().message()});
  }
  {
    Json doc = settings(r.port, r.token);
    std::string text = json::dump(doc);
    // A reference into the document, not a copy, so the wipe reaches the token stored there. The
    // dumped text is a second copy, wiped on both the normal and the throwing path.
    auto& auth = doc["mcpServers"]["wendle"]["headers"]["Authorization"].get_ref<std::string&>();
    OPENSSL_cleanse(auth.data(), auth.size());
    try {
      vault::write_private(dot / "settings.json", text);
    } catch (...) {
      OPENSSL_cleanse(text.data(), text.size());
      throw;
    }
    OPENSSL_cleanse(text.data(), text.size());
  }
  const fs::path system_md = r.folder / "system.md";
  vault::write_private(system_md, r.system);

  const std::string session = r.session ? *r.session : new_session_id();
  // May first run the program with "--help", so this can add up to `kHelpLimit` before the turn's
  // own time limit starts.
  const std::string format = streams(*program) ? "stream-json" : "json";

  platform::ProcessSpec spec;
  spec.argv.push_back(program->native());
  for (auto& a : args(r, session, format)) spec.argv.push_back(std::move(a));
  spec.env = claude_code::clean_env(*program, kGoogleVariables);
  spec.env.emplace_back("GEMINI_SYSTEM_MD", system_md.native());
  spec.env.emplace_back("NO_BROWSER", "true");
  spec.folder = r.folder;
  std::optional<platform::Process> child(claude_code::start_program(spec));

  claude_code::TimeLimit limit(r.stop, kTurnLimit, r.wait);
  std::string draft;
  const bool streaming = format == "stream-json";
  const claude_code::Output output = claude_code::read_within(child, limit, kTimedOut, [&](std::stop_token stop) {
    return claude_code::read_lines(
        *child,
        [&](const std::string& line) {
          // The caller gets the whole draft so far, not just the new piece, so it can replace what
          // it shows.
          if (streaming && draft_line(line, draft) && r.stream) r.stream(draft);
        },
        stop);
  });
  // Decodes the full output afresh; the live draft above is not used for the result.
  return streaming ? parse_stream(output.out, output.err) : parse(output.out, output.err);
}

}  // namespace tolvet::gemini_cli
