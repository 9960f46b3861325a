#pragma once

// Signing Claude Code ("claude") and Codex ("chatgpt") in from inside the program: a background
// run installs a missing program, runs its own login with the pipes connected here, picks the
// sign-in link out of its output for the interface, passes on the code the user pastes, and
// notices when the account is signed in. One record per provider, kept for the whole process.

#include "cli/limit.hpp"
#include "confine/spawn.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvet {
class Tolvet;
}

namespace tolvet::signin {

// The installer may run this long, the login this long; the account is first asked after
// `kFirstCheck` and then on every tick.
inline constexpr std::chrono::seconds kInstallLimit{600};
inline constexpr std::chrono::seconds kLoginLimit{900};
inline constexpr std::chrono::seconds kFirstCheck{10};
inline constexpr std::chrono::seconds kTick{2};
// A pasted code may be this long (bytes, after trimming).
inline constexpr std::size_t kMaxCode = 400;

// One provider's sign-in. `stage` is "installing", "browser", "code", "done" or "failed".
struct SignIn {
  std::string provider;
  std::string stage;
  std::optional<std::string> url;      // the sign-in link found in the program's output
  std::optional<std::string> message;  // why it failed
  bool operator==(const SignIn&) const = default;
};

// JSON form, members in this order: provider, stage, url, message (null when absent).
template <typename J>
void to_json(J& j, const SignIn& s) {
  j = J::object();
  j["provider"] = s.provider;
  j["stage"] = s.stage;
  j["url"] = s.url ? J(*s.url) : J(nullptr);
  j["message"] = s.message ? J(*s.message) : J(nullptr);
}

// The running login program's standard input, or nothing once it is closed. Its lock is held
// while a code is written and while the input is taken out, so the two never interleave.
struct Slot {
  std::mutex mu;
  platform::Fd input;
};
using SlotPtr = std::shared_ptr<Slot>;

// A copy of the provider's record and its slot, or nothing.
std::optional<std::pair<SignIn, SlotPtr>> get(std::string_view provider);
// Stores the record under its provider; without `slot` the entry keeps its slot (a new empty one
// when there was no entry).
void set(SignIn record, SlotPtr slot = nullptr);
SignIn stage(std::string_view provider, std::string_view stage, std::optional<std::string> url = std::nullopt,
             std::optional<std::string> message = std::nullopt);
// Every record, sorted by provider.
std::vector<SignIn> states();

// The link in one line of output: from the first "https://" up to white space or one of " ' < >,
// when that is at least 13 bytes long.
std::optional<std::string> link_in(std::string_view line);

// Whether the account is signed in now (its status taken afresh); false when that fails.
bool signed_in(std::string_view provider);

// "Claude Code" for "claude", "OpenAI's Codex app" otherwise.
std::string label(std::string_view provider);
// The provider's program: Claude Code for "claude", Codex otherwise.
std::optional<std::filesystem::path> bin(std::string_view provider);

// "account_connect": starts a sign-in in the background and answers its first record; a sign-in
// under way ("installing", "browser" or "code") is answered as it is. `wait` waits out the
// installer's limit and the time between ticks (tests put in their own). The run ends when the
// engine shuts down.
SignIn start(const Tolvet& engine, std::string_view provider,
             const claude_code::Waiter& wait = claude_code::wait_for);

// The run of a started sign-in, on the caller's thread: ends when the account is signed in (then
// `done`), or fails with the reason.
void run(const Tolvet& engine, const std::string& provider, const claude_code::Waiter& wait);

// Finishes a sign-in that worked: closes the login's input, moves the agents off the rehearsal
// model, records "done" and announces `settings` and `agents`.
void done(const Tolvet& engine, const std::string& provider);

// "account_connect_code": writes the pasted code (trimmed, with a line feed) to the login program.
void code(std::string_view provider, std::string_view code);

}  // namespace tolvet::signin
