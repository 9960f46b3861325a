#pragma once

// The user's own accounts on the coding-agent programs: whether Claude Code ("claude"), Codex
// ("chatgpt") and Gemini CLI ("gemini") are installed and signed in, the one shell command that
// installs a missing program and signs it in, a terminal window that runs it, and the watch that
// follows the account while the user signs in there.

#include "cli/limit.hpp"
#include "pricing/account.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvet {
class Tolvet;
}

namespace tolvet::accounts {

// Claude Code's sign-in answer is reused while it is younger than this.
inline constexpr std::chrono::seconds kCacheAge{30};
// Claude Code's status check may take this long; then the program is killed.
inline constexpr std::chrono::seconds kStatusLimit{6};
// The terminal sign-in's watch: this many polls, this far apart.
inline constexpr int kWatchPolls = 200;
inline constexpr std::chrono::seconds kWatchEvery{3};

inline constexpr const char* kHomebrewSite = "https://brew.sh";
inline constexpr const char* kNodeSite = "https://nodejs.org";

// Installed, signed in and a note, for "claude", "chatgpt" or "gemini" (names compared exactly;
// any other name answers neither). May start a status program and wait up to `kStatusLimit`.
// Never fails.
Account status(std::string_view provider, const claude_code::Waiter& wait = claude_code::wait_for);

// The same, without any remembered Claude Code answer (for this call and any status taken
// meanwhile on another thread).
Account status_now(std::string_view provider, const claude_code::Waiter& wait = claude_code::wait_for);

// Whether `claude auth status` says "loggedIn": true. A check that cannot be run or read falls back
// to ".claude.json" in the home folder ("oauthAccount" is an object); only the program's own answer
// is remembered (`kCacheAge`).
bool claude_signed_in(const claude_code::Waiter& wait = claude_code::wait_for);

// The text in single quotes for the shell, each single quote written '\''.
std::string sh(std::string_view text);

// The command that installs a program: Homebrew's formula when Homebrew is found ("brew",
// TOLVET_BREW), else npm's package ("npm", TOLVET_NPM); nothing when neither is.
std::optional<std::string> install(std::string_view npm_package, std::string_view formula);

// The same installer as an argument vector (its path first) for running it directly: Homebrew's
// formula first unless `formula` is empty, else npm's package; nothing when neither is found.
std::optional<std::vector<std::string>> install_args(std::string_view npm_package, std::string_view formula);

// The shell command that installs the provider's program when it is missing and signs it in.
// "there's no account sign-in for {}" for any other name.
std::string command(std::string_view provider);

// Runs the provider's `command` in a new terminal window and answers it; "couldn't open Terminal;
// run this in a terminal instead: {}" when no terminal can be opened.
std::string open_terminal(std::string_view provider);

// The "account_sign_in" request: opens the terminal with the provider's command, then takes the
// account's status and watches it in the background (`kWatchPolls` polls `kWatchEvery` apart, each waited with `wait`):
// each poll that differs from the one before announces `settings` and `agents`, and once the
// account is signed in the agents leave the rehearsal model and the watch ends. Answers the
// command. The watch ends early when the engine shuts down.
std::string sign_in(const Tolvet& engine, std::string_view provider,
                    const claude_code::Waiter& wait = claude_code::wait_for);

// The watch of `sign_in` alone, from `start` (the status before the terminal opened); runs on the
// caller's thread.
void watch(const Tolvet& engine, const std::string& provider, Account start, const claude_code::Waiter& wait);

}  // namespace tolvet::accounts
