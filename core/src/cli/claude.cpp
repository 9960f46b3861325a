/*
 * Carries one agent turn through the `claude` program and turns what it prints into an `Outcome`.
 * `run` writes a temporary MCP configuration holding the turn's token, starts the program with
 * `arguments`, and passes each output line to `draft_line`, which grows the live draft. When the
 * output ends, `parse` searches the whole of it for the result line, which alone supplies the
 * final text, session and token counts; the draft plays no part in them.
 */
#include "cli/claude.hpp"

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/members.hpp"
#include "cli/lines.hpp"
#include "cli/programs.hpp"
#include "cli/runs.hpp"
#include "crypto/crypto.hpp"
#include "pricing/model.hpp"
#include "settings/vault.hpp"

#include <openssl/crypto.h>

namespace tolvet::claude_code {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNotInstalled =
    "Claude Code isn't installed (npm install -g @anthropic-ai/claude-code), or set TOLVET_CLAUDE";
constexpr const char* kSignInExpired =
    "Claude Code's sign-in has expired. Run `claude auth login` in a terminal, then try again.";

// Two lowercase digits per byte, so the 12 random bytes of a file name give 24. Bytes are read as
// unsigned because a negative `char` would index before `kHex`.
std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::uint64_t count(const Json& usage, const char* name) { return whole_count(usage, name).value_or(0); }

// A `type` member settles the matter alone: {"type":"assistant","result":"x"} is no result. Only
// an object without one is accepted for having `result` or `is_error`.
bool is_result_line(const Json& v) {
  if (!v.is_object()) return false;
  auto type = v.find("type");
  if (type != v.end()) return type->is_string() && type->get<std::string>() == "result";
  return v.contains("result") || v.contains("is_error");
}

bool blank(std::string_view s) { return text::trim(s).empty(); }

}  // namespace

std::string mcp_config(std::uint16_t port, const Secret& token) {
  Json server{{"type", "http"},
              {"url", "http://127.0.0.1:" + std::to_string(port) + "/mcp"},
              {"headers", Json{{"Authorization", "Bearer " + token.expose()}}}};
  Json config{{"mcpServers", Json{{"tolvet", std::move(server)}}}};
  std::string text = json::dump(config);
  // The token's copies inside the JSON value go with it; wipe the one string we can reach.
  auto& auth = config["mcpServers"]["tolvet"]["headers"]["Authorization"].get_ref<std::string&>();
  // A plain overwrite of memory about to be freed may be optimised away; this call is not. The
  // returned text still holds the token, so the caller has to wipe it, as `McpFile::write` does.
  OPENSSL_cleanse(auth.data(), auth.size());
  return text;
}

McpFile McpFile::write(const fs::path& folder, std::uint16_t port, const Secret& token) {
  // The random name keeps turns that share a folder from overwriting each other's configuration.
  McpFile file(folder / ("wendle-mcp-" + hex(crypto::random_bytes(12)) + ".json"));
  std::string text = mcp_config(port, token);
  try {
    vault::write_private(file.path(), text);
  } catch (...) {
    OPENSSL_cleanse(text.data(), text.size());
    throw;  // `file` deletes whatever was written
  }
  OPENSSL_cleanse(text.data(), text.size());
  return file;
}

// A moved-from object has an empty path and deletes nothing, so the file goes once, with its last
// owner. The `error_code` form keeps a failed removal from throwing out of the destructor.
McpFile::~McpFile() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove(path_, ec);
}

// `mcp__tolvet` refers to the server key written by `mcp_config`; rename both together, or the
// permission no longer matches. The empty strings after `--tools` and `--setting-sources` are real
// arguments: without them the next flag would take their place.
std::vector<std::string> arguments(const Run& run, const fs::path& config) {
  std::vector<std::string> a = {"-p",
                                run.prompt,
                                "--output-format",
                                "stream-json",
                                "--verbose",
                                "--include-partial-messages",
                                "--model",
                                std::string(model_after(run.model, "claude-code:")),
                                "--system-prompt",
                                run.system,
                                "--tools",
                                "",
                                "--mcp-config",
                                config.native(),
                                "--strict-mcp-config",
                                "--allowedTools",
                                "mcp__tolvet",
                                "--permission-mode",
                                "dontAsk",
                                "--setting-sources",
                                "",
                                "--disable-slash-commands"};
  if (run.effort) {
    a.push_back("--effort");
    a.push_back(*run.effort);
  }
  if (run.session) {
    a.push_back("--resume");
    a.push_back(*run.session);
  }
  return a;
}

Outcome run(const Run& r) {
  auto program = find_cli("claude", "TOLVET_CLAUDE", {".claude/local"});
  if (!program) throw Error(kNotInstalled);
  Output output;
  {
    // Declared before `child`, so it is destroyed after it and the file stays on disk while the
    // program's output is being read.
    McpFile config = McpFile::write(fs::temp_directory_path(), r.port, r.token);
    platform::ProcessSpec spec;
    spec.argv.push_back(program->native());
    for (auto& a : arguments(r, config.path())) spec.argv.push_back(std::move(a));
    spec.env = clean_env(*program);
    // In milliseconds: 15 minutes for one tool call.
    spec.env.emplace_back("MCP_TOOL_TIMEOUT", "900000");
    spec.folder = r.folder;
    platform::Process child = start_program(spec);
    std::string draft;
    output = read_lines(
        child,
        [&](const std::string& line) {
          // `draft` lives across lines because each delta holds only a piece. The check on
          // `r.stream` matters, as calling an empty `std::function` throws.
          if (draft_line(line, draft) && r.stream) r.stream(draft);
        },
        r.stop);
  }
  return parse(output.out, output.err);
}

// With deltas "Hel" and "lo" the draft becomes "Hel", then "Hello"; the next `message_start`
// empties it, but returns false, so the caller shows no blank draft. The object checks come first
// because `value` throws on anything else.
bool draft_line(std::string_view line, std::string& draft) {
  auto v = json::try_parse(line);
  if (!v || !v->is_object() || v->value("type", Json()) != "stream_event") return false;
  const Json event = v->value("event", Json());
  if (!event.is_object()) return false;
  const Json type = event.value("type", Json());
  if (type == "content_block_delta") {
    const Json delta = event.value("delta", Json());
    if (!delta.is_object() || delta.value("type", Json()) != "text_delta") return false;
    const Json piece = delta.value("text", Json());
    if (piece.is_string()) draft += piece.get<std::string>();
    return true;
  }
  if (type == "message_start") draft.clear();
  return false;
}

Outcome parse(std::string_view out, std::string_view err) {
  std::optional<Json> found;
  std::size_t end = out.size();
  // Walks backwards so that the last result line wins. For "a\nb\n" it tries "", then "b", then
  // "a"; `end` shrinks on each pass, reaching 0 after the first line.
  while (end > 0 && !found) {
    std::size_t start = out.rfind('\n', end - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    std::string_view line = out.substr(start, end - start);
    end = start == 0 ? 0 : start - 1;
    // `line` runs up to its line feed; one carriage return before it goes, then white space.
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto v = json::try_parse(text::trim(line));
    if (v && is_result_line(*v)) found = std::move(*v);
  }
  if (!found) {
    std::string_view shown = blank(err) ? out : err;
    throw Error("Claude Code failed: " + model::clip(text::trim(shown), 400));
  }
  const Json& res = *found;
  const Json result_member = res.value("result", Json());
  const std::string text = result_member.is_string() ? result_member.get<std::string>() : std::string();
  const Json is_error = res.value("is_error", Json());
  if (is_error.is_boolean() && is_error.get<bool>()) {
    const Json status = res.value("api_error_status", Json());
    // Either sign is enough, the numeric status or the wording, since the status may be absent.
    if ((status.is_number() && status.get<double>() == 401) || text.find("authenticate") != std::string::npos)
      throw Error(kSignInExpired);
    throw Error("Claude Code: " + model::clip(text::trim(text), 400));
  }
  Outcome o;
  o.text = text;
  const Json session = res.value("session_id", Json());
  if (session.is_string()) o.session_id = session.get<std::string>();
  // From here on a missing member is no failure: the reply stands, and the session or cost keeps
  // its default.
  const Json usage = res.value("usage", Json());
  o.input_tokens = count(usage, "input_tokens");
  o.output_tokens = count(usage, "output_tokens");
  o.cache_read = count(usage, "cache_read_input_tokens");
  o.cache_write = count(usage, "cache_creation_input_tokens");
  const Json cost = res.value("total_cost_usd", Json());
  if (cost.is_number()) o.cost = cost.get<double>();
  return o;
}

}  // namespace tolvet::claude_code
