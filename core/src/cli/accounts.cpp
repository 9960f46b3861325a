#include "cli/accounts.hpp"
#include "files/stream.hpp"

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cli/codex.hpp"
#include "cli/gemini.hpp"
#include "cli/lines.hpp"
#include "cli/programs.hpp"
#include "cli/runs.hpp"
#include "desktop/data_home.hpp"
#include "engine/engine.hpp"
#include "settings/neighbours.hpp"
#include "desktop/terminal.hpp"

#include <atomic>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <unistd.h>

namespace tolvet::accounts {

namespace fs = std::filesystem;

namespace {

// The last answer of Claude Code's own status check, and when it came.
struct Remembered {
  clock::Time at;
  bool yes = false;
};
std::mutex cache_mu;
std::optional<Remembered> cache;

// Set while `status_now` runs: every status taken meanwhile skips the remembered answer.
std::atomic<bool> fresh{false};

// ".claude.json" beyond this is not read.
constexpr std::uintmax_t kMaxClaudeJson = 64u << 20;

std::optional<fs::path> find_claude() { return claude_code::find_cli("claude", "TOLVET_CLAUDE", {".claude/local"}); }
std::optional<fs::path> find_codex() { return claude_code::find_cli("codex", "TOLVET_CODEX", {}); }
std::optional<fs::path> find_gemini() { return claude_code::find_cli("gemini", "TOLVET_GEMINI", {}); }

// Homebrew: as any program, then where it installs itself on Linux.
std::optional<fs::path> find_brew() {
  if (auto found = claude_code::find_cli("brew", "TOLVET_BREW", {})) return found;
  fs::path linuxbrew = "/home/linuxbrew/.linuxbrew/bin/brew";
  std::error_code ec;
  if (fs::is_regular_file(linuxbrew, ec) && ::access(linuxbrew.c_str(), X_OK) == 0) return linuxbrew;
  return std::nullopt;
}

// What `claude auth status` printed, or nothing when it could not be run, took too long or
// printed something that is not JSON.
std::optional<bool> ask_claude(const fs::path& program, const claude_code::Waiter& wait) {
  platform::ProcessSpec spec;
  spec.argv = {program.native(), "auth", "status"};
  spec.folder = "/";
  try {
    spec.env = claude_code::clean_env(program);
  } catch (const std::exception&) {
    return std::nullopt;  // the program's folder cannot go on a search path
  }
  const auto said = claude_code::probe(spec, kStatusLimit, wait, 1u << 20);
  if (!said) return std::nullopt;  // not started, too slow (killed with its group), too talkative
  // The exit status is not looked at: a valid answer is believed whatever the status.
  const Json doc = Json::parse(std::string(text::trim(said->output.out)), nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  const Json* logged = doc.is_object() && doc.contains("loggedIn") ? &doc["loggedIn"] : nullptr;
  return logged && logged->is_boolean() && logged->get<bool>();
}

// The sign-in Claude Code keeps in ".claude.json" in the home folder.
bool claude_file_says_signed_in() {
  auto home = platform::user_home();
  if (!home) return false;
  const fs::path file = *home / ".claude.json";
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  if (ec || size > kMaxClaudeJson) return false;
  platform::InFile in(file);
  if (!in) return false;
  std::string body((std::istreambuf_iterator<char>(in)), {});
  Json doc = Json::parse(body, nullptr, false);
  return !doc.is_discarded() && doc.is_object() && doc.contains("oauthAccount") && doc["oauthAccount"].is_object();
}

// Clears `fresh` however `status_now` ends.
struct FreshScope {
  FreshScope() { fresh = true; }
  ~FreshScope() { fresh = false; }
};

std::string npm_or_brew_missing(std::string_view what) {
  return std::string("Wendle needs Homebrew (") + kHomebrewSite + ") or Node.js (" + kNodeSite + ") to install " +
         std::string(what) + ". Install one, then press Sign in again.";
}

}  // namespace

bool claude_signed_in(const claude_code::Waiter& wait) {
  {
    std::lock_guard lock(cache_mu);
    if (cache && !fresh) {
      const auto age = clock::now() - cache->at;
      if (age >= clock::Time::duration::zero() && age < kCacheAge) return cache->yes;
    }
  }
  if (auto program = find_claude()) {
    if (auto answer = ask_claude(*program, wait)) {
      std::lock_guard lock(cache_mu);
      cache = Remembered{clock::now(), *answer};
      return *answer;
    }
  }
  return claude_file_says_signed_in();
}

Account status(std::string_view provider, const claude_code::Waiter& wait) {
  Account a;
  if (provider == "claude") {
    a.installed = find_claude().has_value();
    a.signed_in = claude_signed_in(wait);
  } else if (provider == "chatgpt") {
    const bool signed_in = codex::signed_in(wait);
    if (auto file = codex::login_file()) {
      if (signed_in)
        a.note = "An older ChatGPT login is still in a plain file (" + file->native() +
                 "). Wendle uses the one in your Keychain; Codex's \"codex logout\" removes the file if you don't "
                 "use Codex yourself.";
      else
        a.note =
            "Your ChatGPT login is in a plain file any program could read. Sign in again and Wendle keeps it in "
            "your Keychain instead.";
    }
    a.installed = find_codex().has_value();
    a.signed_in = signed_in;
  } else if (provider == "gemini") {
    a.installed = find_gemini().has_value();
    a.signed_in = gemini_cli::signed_in();
  }
  return a;
}

Account status_now(std::string_view provider, const claude_code::Waiter& wait) {
  FreshScope scope;
  return status(provider, wait);
}

std::string sh(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::optional<std::string> install(std::string_view npm_package, std::string_view formula) {
  if (auto brew = find_brew()) return sh(brew->native()) + " install " + std::string(formula);
  if (auto npm = claude_code::find_cli("npm", "TOLVET_NPM", {}))
    return sh(npm->native()) + " install -g " + std::string(npm_package);
  return std::nullopt;
}

std::optional<std::vector<std::string>> install_args(std::string_view npm_package, std::string_view formula) {
  if (!formula.empty())
    if (auto brew = find_brew()) return std::vector<std::string>{brew->native(), "install", std::string(formula)};
  if (auto npm = claude_code::find_cli("npm", "TOLVET_NPM", {}))
    return std::vector<std::string>{npm->native(), "install", "-g", std::string(npm_package)};
  return std::nullopt;
}

std::string command(std::string_view provider) {
  if (provider == "claude") {
    if (auto program = find_claude()) return sh(program->native()) + " auth login";
    // Claude Code installs from npm by its package name; no script from the network is run.
    if (auto npm = claude_code::find_cli("npm", "TOLVET_NPM", {}))
      return sh(npm->native()) + " install -g @anthropic-ai/claude-code && claude auth login";
    return "echo '" + std::string("Wendle needs Node.js (") + kNodeSite +
           ") to install Claude Code. Install it, then press Sign in again.'";
  }
  if (provider == "chatgpt") {
    const std::string store = sh("cli_auth_credentials_store=\"keyring\"");
    if (auto program = find_codex()) return sh(program->native()) + " login -c " + store;
    if (auto installer = install("@openai/codex", "codex")) return *installer + " && codex login -c " + store;
    return "echo '" + npm_or_brew_missing("the ChatGPT app") + "'";
  }
  if (provider == "gemini") {
    const std::string hint =
        "echo 'Choose \"Sign in with Google\" and finish in your browser. When Gemini shows its prompt, type /quit.'";
    if (auto program = find_gemini()) return hint + "; " + sh(program->native());
    if (auto installer = install("@google/gemini-cli", "gemini-cli")) return *installer + " && " + hint + " && gemini";
    return "echo '" + npm_or_brew_missing("Gemini") + "'";
  }
  throw Error("there's no account sign-in for " + std::string(provider));
}

std::string open_terminal(std::string_view provider) {
  std::string line = command(provider);
  try {
    platform::open_terminal(line);
  } catch (const std::exception&) {
    throw Error("couldn't open Terminal; run this in a terminal instead: " + line);
  }
  return line;
}

void watch(const Tolvet& engine, const std::string& provider, Account start, const claude_code::Waiter& wait) {
  Account last = std::move(start);
  const std::stop_token closing = engine.closing();
  for (int poll = 0; poll < kWatchPolls; ++poll) {
    if (!wait(std::chrono::duration_cast<std::chrono::milliseconds>(kWatchEvery), closing)) return;
    Account now;
    try {
      now = status_now(provider);
    } catch (const std::exception&) {
      continue;  // a check that cannot complete counts as unchanged
    }
    if (now.installed == last.installed && now.signed_in == last.signed_in) continue;
    last = now;
    // The view's last known status is asked again (it then tells the interface once more).
    settings::refresh_neighbours();
    if (now.signed_in) {
      try {
        engine.hooks().leave_rehearsal(engine);
      } catch (const std::exception&) {
        // The agents stay where they are until the next start or sign-in; the account is signed in.
      }
    }
    engine.emit(ev::Settings{});
    engine.emit(ev::Agents{});
    if (now.signed_in) return;
  }
}

std::string sign_in(const Tolvet& engine, std::string_view provider, const claude_code::Waiter& wait) {
  std::string line = open_terminal(provider);
  // The starting status is taken on the watch's own thread: a status check never holds the request.
  engine.background([name = std::string(provider), wait](Tolvet t) {
    try {
      watch(t, name, status_now(name), wait);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[accounts] watching the %s sign-in: %s\n", name.c_str(), e.what());
    }
  });
  return line;
}

}  // namespace tolvet::accounts
