/*
 * Drives a provider's own login program and gathers its output, a regular tick and the engine's
 * shutdown into one queue that a single loop reads. `start` stores a first record and hands `run`
 * to a background task; `run` installs the program if it is missing, starts it, and lets two
 * threads feed the Channel while its loop decides what comes next. A pasted code comes in through
 * `code` on another caller's thread and reaches the program through the Slot in the shared map, so
 * `run` must store that slot first. Success ends in `done`; a failure is thrown out of `run` and
 * becomes the "failed" record in the background task.
 */
#include "cli/signin.hpp"

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/text.hpp"
#include "cli/accounts.hpp"
#include "cli/lines.hpp"
#include "cli/programs.hpp"
#include "cli/runs.hpp"
#include "desktop/data_home.hpp"
#include "engine/engine.hpp"
#include "confine/process.hpp"
#include "settings/neighbours.hpp"
#include "base/utf8.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <stop_token>
#include <thread>

namespace tolvet::signin {

namespace fs = std::filesystem;

namespace {

struct Entry {
  SignIn record;
  SlotPtr slot;
};

// Guards the map and its records, not what a slot holds: the input inside has the slot's own lock.
// It is held just for a lookup or a store, so a slow write of a code doesn't block readers of the
// records.
std::mutex state_mu;
std::map<std::string, Entry, std::less<>> state;

// A line of the login's output longer than this is handed on in pieces.
constexpr std::size_t kMaxLine = 64 * 1024;

bool running(const std::string& stage) { return stage == "installing" || stage == "browser" || stage == "code"; }

// Whether the text holds a control character: below U+0020, or U+007F to U+009F.
bool has_control(std::string_view text) {
  // Works on UTF-8 bytes. U+0080 to U+009F are encoded as 0xC2 and a second byte of the same
  // value, so U+0085 arrives as C2 85 and is found, while "é" (C3 A9) passes.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7f) return true;
    if (b == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

// The lines of a text as a line reader gives them: split at line feeds, carriage returns before
// them dropped, no empty line after a final line feed.
std::vector<std::string> lines_of(std::string_view text) {
  // For "a\r\nb\n" this gives "a" and "b"; an empty line in the middle is kept as an empty string.
  std::vector<std::string> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// What the login's readers and ticker hand the run, in one queue.
struct Channel {
  // Guards the four fields below. The condition variable is the `_any` kind because the ticker's
  // wait also takes a stop token.
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<std::string> lines;
  bool tick_due = false;
  bool closed = false;   // both outputs have ended
  bool stopped = false;  // the engine is shutting down

  void push_line(std::string line) {
    {
      std::lock_guard lock(mu);
      lines.push_back(std::move(line));
    }
    cv.notify_all();
  }
  // Sets a tick and waits until the run has taken it (or `stop`): a run busy with a status check
  // gets no backlog of ticks.
  void tick(std::stop_token stop) {
    std::unique_lock lock(mu);
    tick_due = true;
    cv.notify_all();
    // The token is part of the wait, so a ticker whose tick is no longer taken, as after the run's
    // loop has ended, can still be stopped and joined.
    cv.wait(lock, stop, [&] { return !tick_due; });
  }
  void close() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    cv.notify_all();
  }
  void stop() {
    {
      std::lock_guard lock(mu);
      stopped = true;
    }
    cv.notify_all();
  }
};

// Reads the program's standard output and standard error line by line into the channel until both
// end (or `stop` fires), then closes it.
void read_both(platform::Process& child, Channel& channel, std::stop_token stop) {
  // The poll below has no timeout, so a stop request alone would not wake it. The callback writes
  // a byte into this pipe, and the loop condition then sees the stop.
  auto [wake_r, wake_w] = platform::make_pipe();
  std::stop_callback on_stop(stop, [w = wake_w.get()] {
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(w, &c, 1);
  });
  int fds[2] = {child.out(), child.err()};
  std::string pending[2];
  char buf[8192];
  // Cuts finished lines off the front of `bytes` and leaves the unfinished rest for the next read.
  // 70000 bytes without a line feed give one piece of 65536 and leave 4464 waiting. At the end of
  // a stream the rest goes out as a last line, so a closing message without a line feed isn't
  // lost.
  auto hand_on = [&](std::string& bytes, bool at_end) {
    std::size_t nl;
    while ((nl = bytes.find('\n')) != std::string::npos || bytes.size() >= kMaxLine) {
      const std::size_t cut = nl == std::string::npos ? kMaxLine : nl;
      std::string line = bytes.substr(0, cut);
      bytes.erase(0, nl == std::string::npos ? cut : cut + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      channel.push_line(utf8::lossy(line));
    }
    if (at_end && !bytes.empty()) {
      channel.push_line(utf8::lossy(bytes));
      bytes.clear();
    }
  };
  while (!stop.stop_requested() && (fds[0] >= 0 || fds[1] >= 0)) {
    pollfd p[3];
    nfds_t n = 0;
    // The place of each stream in `p`, or -1 once it has ended. With standard output ended,
    // standard error takes place 0 and the wake pipe place 1.
    int which[2] = {-1, -1};
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0) {
        which[i] = static_cast<int>(n);
        p[n++] = {fds[i], POLLIN, 0};
      }
    p[n++] = {wake_r.get(), POLLIN, 0};
    if (::poll(p, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, also a hang-up without data, because the read is what tells the
      // end of the stream.
      if (which[i] < 0 || !p[which[i]].revents) continue;
      ssize_t got = ::read(fds[i], buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        // End of file or a read error ends this stream.
        hand_on(pending[i], true);
        // Clears just the local copy of the number; the descriptor itself stays with the child.
        fds[i] = -1;
        continue;
      }
      pending[i].append(buf, static_cast<std::size_t>(got));
      hand_on(pending[i], false);
    }
  }
  // Reached after a stop or a failed poll as well, so the run doesn't wait for output that no
  // longer comes.
  channel.close();
}

// Writes all of `text` to a non-blocking pipe; a full pipe or a closed reader is an error.
void write_code(int fd, std::string_view text) {
  const int flags = ::fcntl(fd, F_GETFL);
  // `code` calls this with the slot locked. A blocking write to a program that doesn't read could
  // hold that lock without end, and `done` needs it too.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::size_t done = 0;
  while (done < text.size()) {
    // A pipe may take part of the text, so `done` counts the bytes written and the next round goes
    // on from there. A program that has gone away shows up as an error here.
    ssize_t n = claude_code::write_no_sigpipe(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = n < 0 ? errno : EIO;
      throw Error("could not pass the code to the sign-in program", {std::strerror(e)});
    }
    done += static_cast<std::size_t>(n);
  }
}

// Installs the provider's program by its package name, or fails with the reason.
void install(const Tolvet& t, const std::string& provider, const claude_code::Waiter& wait) {
  const std::string what = label(provider);
  const bool claude = provider == "claude";
  auto argv = claude ? accounts::install_args("@anthropic-ai/claude-code", "")
                     : accounts::install_args("@openai/codex", "codex");
  if (!argv) {
    const std::string needs =
        claude ? std::string("Wendle needs Node.js (") + accounts::kNodeSite +
                     ") to install Claude Code. Install it, then press Sign in again."
               : std::string("Wendle needs Homebrew (") + accounts::kHomebrewSite + ") or Node.js (" +
                     accounts::kNodeSite + ") to install the ChatGPT app. Install one, then press Sign in again.";
    throw Error("couldn't install " + what + ": " + needs);
  }
  platform::ProcessSpec spec;
  spec.argv = *argv;
  spec.env = claude_code::clean_env(spec.argv.front());
  spec.folder = platform::user_home().value_or("/");
  // Optional so that `read_within` can destroy the process when reading fails; the child is used
  // again below only after a read that worked.
  std::optional<platform::Process> child(claude_code::start_program(spec));
  claude_code::TimeLimit limit(t.closing(), kInstallLimit, wait);
  const claude_code::Output output =
      claude_code::read_within(child, limit, "installing " + what + " took too long",
                               [&](std::stop_token stop) { return claude_code::read_lines(*child, nullptr, stop); });
  const int status = child->wait();
  // A zero exit status isn't enough: the program must also be found where `bin` looks, or the
  // login could not start it.
  if (status == 0 && bin(provider)) {
    settings::refresh_neighbours();
    set(stage(provider, "browser"));
    t.emit(ev::Settings{});
    return;
  }
  // The reason is taken from the last three lines of standard error, newest first. Lines a, b, c,
  // d become "d / c / b"; no lines at all leave the general text below.
  const auto lines = lines_of(output.err);
  std::string detail;
  for (std::size_t i = 0; i < 3 && i < lines.size(); ++i) {
    if (i > 0) detail += " / ";
    detail += lines[lines.size() - 1 - i];
  }
  if (detail.empty()) detail = "the installer failed";
  throw Error("couldn't install " + what + ": " + detail);
}

}  // namespace

std::optional<std::pair<SignIn, SlotPtr>> get(std::string_view provider) {
  std::lock_guard lock(state_mu);
  auto it = state.find(provider);
  if (it == state.end()) return std::nullopt;
  // The slot pointer is shared, not the slot copied: a caller can lock and use it after the map's
  // lock is released, even if the entry gets another slot meanwhile.
  return std::make_pair(it->second.record, it->second.slot);
}

void set(SignIn record, SlotPtr slot) {
  std::lock_guard lock(state_mu);
  auto it = state.find(record.provider);
  if (it == state.end()) {
    // The key is copied out first because the record it comes from is moved in the same call.
    std::string name = record.provider;
    state.emplace(std::move(name), Entry{std::move(record), slot ? std::move(slot) : std::make_shared<Slot>()});
    return;
  }
  it->second.record = std::move(record);
  if (slot) it->second.slot = std::move(slot);
}

SignIn stage(std::string_view provider, std::string_view stage, std::optional<std::string> url,
             std::optional<std::string> message) {
  return SignIn{std::string(provider), std::string(stage), std::move(url), std::move(message)};
}

std::vector<SignIn> states() {
  std::vector<SignIn> out;
  {
    std::lock_guard lock(state_mu);
    for (const auto& [name, entry] : state) out.push_back(entry.record);
  }
  std::sort(out.begin(), out.end(), [](const SignIn& a, const SignIn& b) { return a.provider < b.provider; });
  return out;
}

std::optional<std::string> link_in(std::string_view line) {
  // The link is walked character by character, since Unicode white space can take several bytes. A
  // malformed byte gives a negative `c`, which ends nothing and stays in the link.
  const auto at = line.find("https://");
  if (at == std::string_view::npos) return std::nullopt;
  const auto* p = reinterpret_cast<const std::uint8_t*>(line.data());
  const auto n = static_cast<std::int32_t>(line.size());
  std::int32_t end = static_cast<std::int32_t>(at);
  while (end < n) {
    std::int32_t next = end;
    UChar32 c;
    U8_NEXT(p, next, n, c);
    if (c == '"' || c == '\'' || c == '<' || c == '>' || (c >= 0 && u_isUWhiteSpace(c))) break;
    end = next;
  }
  std::string link(line.substr(at, static_cast<std::size_t>(end) - at));
  if (link.size() < 13) return std::nullopt;
  return link;
}

bool signed_in(std::string_view provider) {
  try {
    return accounts::status_now(provider).signed_in;
  } catch (const std::exception&) {
    // Callers treat a failed status as "not yet": the loop in `run` asks again on a later tick.
    return false;
  }
}

std::string label(std::string_view provider) { return provider == "claude" ? "Claude Code" : "OpenAI's Codex app"; }

std::optional<fs::path> bin(std::string_view provider) {
  if (provider == "claude") return claude_code::find_cli("claude", "TOLVET_CLAUDE", {".claude/local"});
  return claude_code::find_cli("codex", "TOLVET_CODEX", {});
}

SignIn start(const Tolvet& engine, std::string_view provider, const claude_code::Waiter& wait) {
  if (provider != "claude" && provider != "chatgpt")
    throw Error("Wendle signs in to Claude and ChatGPT itself; " + std::string(provider) +
                " uses Settings → Accounts");
  // A provider whose stage is "done" or "failed" goes on past this line, so a sign-in can be
  // started again.
  if (auto current = get(provider); current && running(current->first.stage)) return current->first;
  SignIn record = stage(provider, bin(provider) ? "browser" : "installing");
  set(record, std::make_shared<Slot>());
  engine.emit(ev::Settings{});
  // The name and the waiter are captured by value because the task can outlive this call and the
  // caller's string.
  engine.background([name = std::string(provider), wait](Tolvet t) {
    try {
      run(t, name, wait);
    } catch (const std::exception& e) {
      // The link found so far is carried into the failed record, as storing a record replaces the
      // old one whole.
      auto current = get(name);
      set(stage(name, "failed", current ? current->first.url : std::nullopt, error_text(e)));
      t.emit(ev::Settings{});
    }
  });
  return record;
}

void run(const Tolvet& t, const std::string& provider, const claude_code::Waiter& wait) {
  if (!bin(provider)) install(t, provider, wait);
  // Asked before the login starts: an account that is already signed in needs no browser and goes
  // straight to `done`.
  if (signed_in(provider)) {
    done(t, provider);
    return;
  }
  // Looked up again because the install above may just have put it there.
  auto program = bin(provider);
  if (!program) throw Error(label(provider) + " isn't installed");

  platform::ProcessSpec spec;
  spec.argv = {program->native()};
  if (provider == "claude")
    spec.argv.insert(spec.argv.end(), {"auth", "login"});
  else
    spec.argv.insert(spec.argv.end(), {"login", "-c", "cli_auth_credentials_store=\"keyring\""});
  spec.env = claude_code::clean_env(*program, {"CODEX_HOME", "BROWSER"});
  spec.folder = platform::user_home().value_or("/");
  spec.input = true;
  std::optional<platform::Process> child;
  try {
    child.emplace(platform::Process::start(spec));
  } catch (const std::exception& e) {
    throw Error::wrap("running " + program->native(), e);
  }
  auto slot = std::make_shared<Slot>();
  // The slot gets its own descriptor for the login's input, and the child's copy is closed next.
  // The slot's is then the one left on this side, so resetting it in `done` closes the input.
  // Close-on-exec keeps programs started later from inheriting it and holding the pipe open.
  slot->input = platform::Fd(::fcntl(child->in(), F_DUPFD_CLOEXEC, 0));
  child->close_in();
  set(stage(provider, "browser"), slot);

  // Declared after the child and before the threads: locals go in reverse order, so on every way
  // out the threads are stopped and joined while the channel and the child they use still exist.
  Channel channel;
  std::jthread reader([&](std::stop_token stop) { read_both(*child, channel, stop); });
  std::jthread ticker([&](std::stop_token stop) {
    // The first tick comes at once, later ones after a wait of `kTick` that starts when the run
    // has taken the tick before.
    do channel.tick(stop);
    while (!stop.stop_requested() && wait(std::chrono::duration_cast<std::chrono::milliseconds>(kTick), stop));
  });
  std::stop_callback on_closing(t.closing(), [&] { channel.stop(); });
  // Kills the login (and whatever it started), then ends the reader and the ticker.
  auto end_program = [&] {
    child->kill();
    child->wait();
    ticker.request_stop();
    reader.request_stop();
  };

  const clock::Time started = clock::now();
  std::optional<std::string> link;
  std::vector<std::string> last_two;  // the latest lines that can tell why, newest first
  while (true) {
    std::unique_lock lock(channel.mu);
    // The cases below are taken in a fixed order: shutdown, waiting lines, end of output, tick.
    // Lines come before the end, so a link or reason printed last is still read before the run
    // judges how the login went.
    channel.cv.wait(lock, [&] {
      return !channel.lines.empty() || channel.tick_due || channel.closed || channel.stopped;
    });
    if (channel.stopped) {
      lock.unlock();
      end_program();
      throw Error("the sign-in was stopped because Wendle is closing");
    }
    if (!channel.lines.empty()) {
      std::string line = std::move(channel.lines.front());
      channel.lines.pop_front();
      // Released before the line is looked at and events go out, so the reader can keep adding
      // lines.
      lock.unlock();
      auto found = link_in(line);
      // Lines with a link are left out, since they don't explain a failure.
      if (!found && !text::trim(line).empty()) {
        last_two.insert(last_two.begin(), line);
        if (last_two.size() > 2) last_two.pop_back();
      }
      // The first link stands; later ones change neither the record nor the stage.
      if (found && !link) {
        link = found;
        set(stage(provider, provider == "claude" ? "code" : "browser", link));
        t.emit(ev::Settings{});
      }
      continue;
    }
    if (channel.closed) {
      lock.unlock();
      // The program has closed its outputs; it ends on its own (a shutdown does not wait for it).
      while (!child->try_wait()) {
        // Wakes when the program exits or after 200 ms, whichever is first, so a shutdown is
        // noticed while the program lingers.
        pollfd p{child->exit_fd(), POLLIN, 0};
        ::poll(&p, 1, 200);
        std::lock_guard check(channel.mu);
        if (channel.stopped) break;
      }
      ticker.request_stop();
      // The account decides, not the exit status: a login that ended with an error still counts if
      // the account is signed in.
      if (signed_in(provider)) {
        done(t, provider);
        return;
      }
      std::string detail;
      for (const auto& l : last_two) detail += (detail.empty() ? ": " : " / ") + l;
      throw Error("the sign-in ended without signing in" + detail);
    }
    // Lets the ticker go on to its next wait before the status check below, which may take a
    // while.
    channel.tick_due = false;
    channel.cv.notify_all();
    lock.unlock();
    const auto elapsed = clock::now() - started;
    // A tick after 8 seconds does nothing, one after 11 asks for the status. A signed-in account
    // ends the login even when the program is still waiting for input.
    if (elapsed > kFirstCheck && signed_in(provider)) {
      end_program();
      done(t, provider);
      return;
    }
    // Checked after the status, so a sign-in completed just before the limit still succeeds.
    if (elapsed > kLoginLimit) {
      end_program();
      throw Error("the sign-in timed out; start it again when you're ready");
    }
  }
}

void done(const Tolvet& t, const std::string& provider) {
  // `current` holds the slot alive and is declared before the lock, so the mutex is released
  // before the slot can go away.
  if (auto current = get(provider)) {
    std::lock_guard lock(current->second->mu);
    // From here on `code` finds no descriptor and refuses. After an account that was already
    // signed in the slot is empty, and this changes nothing.
    current->second->input.reset();
  }
  try {
    t.hooks().leave_rehearsal(t);
  } catch (const std::exception&) {
    // The sign-in stands; the agents move at the next start or sign-in.
  }
  settings::refresh_neighbours();
  set(stage(provider, "done"));
  t.emit(ev::Settings{});
  t.emit(ev::Agents{});
}

void code(std::string_view provider, std::string_view pasted) {
  const std::string_view trimmed = text::trim(pasted);
  // Trimmed first, so spaces and line feeds around the code neither count towards the 400 bytes
  // nor get it refused. A line feed inside it is a control character and is refused, as the
  // program would read two lines.
  if (trimmed.empty() || trimmed.size() > kMaxCode || has_control(trimmed))
    throw Error("paste the code from the sign-in page");
  auto current = get(provider);
  if (!current) throw Error("no sign-in is waiting for a code");
  std::lock_guard lock(current->second->mu);
  if (current->second->input.get() < 0) throw Error("the sign-in has finished; start it again");
  // The line feed ends the line the login program is reading. The slot stays locked through the
  // write, so `done` can't close the descriptor halfway.
  write_code(current->second->input.get(), std::string(trimmed) + "\n");
}

}  // namespace tolvet::signin
