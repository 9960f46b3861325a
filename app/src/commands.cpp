/*
 * Runs the page's named commands and hands their outcomes to a reply callback. handle checks the
 * name and the arguments, then either answers on the calling thread or passes the work to the
 * spawn hook, as it does for rpc, notice and check_update. The engine is the only member that
 * changes after construction; it is guarded by a mutex and copied out before use. manage must run
 * before rpc or reveal_settings can succeed, and until then both are rejected.
 */
#include "commands.hpp"

#include "base/error.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "dispatch/rpc.hpp"

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace tolvet::app {

std::string missing_argument(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " is missing its argument " + std::string(key);
}

std::string wrong_argument(std::string_view command, std::string_view key, std::string_view expected) {
  return "command " + std::string(command) + " needs " + std::string(expected) + " for its argument " +
         std::string(key);
}

// Works on unsigned bytes so that those of 0x80 and above pass through and UTF-8 text stays whole;
// as signed values they would be negative and fall under the control character test.
std::string debug_err(std::string_view text) {
  std::string out = "Err(\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\")";
  return out;
}

// The two forms differ: with tracing on, a failure reads [rpc] x -> Err("text") with its text
// escaped, and with tracing off it reads [rpc] x failed: text, unescaped.
std::optional<std::string> rpc_trace_line(bool tracing, std::string_view op, const Outcome& outcome) {
  if (tracing) return "[rpc] " + std::string(op) + " -> " + (outcome.ok ? std::string("ok") : debug_err(outcome.error));
  if (outcome.ok) return std::nullopt;
  return "[rpc] " + std::string(op) + " failed: " + outcome.error;
}

std::string op_name(const Json& req) {
  if (req.is_object()) {
    auto it = req.find("op");
    if (it != req.end() && it->is_string()) return it->get<std::string>();
  }
  return "?";
}

// Trimming only decides whether the value is blank; the prompt itself is returned with its outer
// spaces.
std::optional<std::string> demo_prompt_from(const std::optional<std::string>& value) {
  if (!value || !utf8::valid(*value)) return std::nullopt;
  if (text::trim(*value).empty()) return std::nullopt;
  return *value;
}

Commands::Hooks default_hooks() {
  Commands::Hooks h;
  // The thread is detached, so nothing waits for it: what a task refers to must outlive it, and an
  // exception that escapes a task ends the program.
  h.spawn = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
  h.getenv = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
  h.trace = [](const std::string& line) {
    // The text and its line end go out in one write, so lines from several threads do not mix.
    std::string l = line + "\n";
    std::fwrite(l.data(), 1, l.size(), stderr);
    std::fflush(stderr);
  };
  h.run = [](Tolvet engine, const Json& req, std::stop_token page) {
    return dispatch::answer_json(std::move(engine), req, std::move(page));
  };
  return h;
}

Commands::Commands(Hooks hooks) : hooks_(std::move(hooks)) {}

void Commands::manage(Tolvet engine) {
  std::lock_guard lock(mu_);
  engine_ = std::move(engine);
}

// Returns a copy taken under the lock, so callers can use the engine for a long time without
// blocking manage or each other.
std::optional<Tolvet> Commands::engine() const {
  std::lock_guard lock(mu_);
  return engine_;
}

// Keep this list in step with handle: its last branch does not test the name, so a name added here
// without a branch of its own would run as reveal_settings.
bool Commands::is_command(std::string_view name) {
  return name == "rpc" || name == "ui_log" || name == "notice" || name == "restart" || name == "demo_prompt" ||
         name == "check_update" || name == "reveal_settings";
}

// Only the variable's presence counts, so an empty value turns tracing on too. It is read anew at
// each call.
bool Commands::tracing() const { return hooks_.getenv("TOLVET_TRACE").has_value(); }

bool Commands::handle(std::string_view name, const Json& args, Reply reply, std::stop_token page) {
  if (!is_command(name)) return false;
  const Json empty = Json::object();
  // Arguments that are not an object count as empty, so the page gets the ordinary
  // missing-argument rejection.
  const Json& a = args.is_object() ? args : empty;

  if (name == "rpc") {
    auto it = a.find("req");
    if (it == a.end()) {
      reply(Outcome::reject(missing_argument(name, "req")));
      return true;
    }
    rpc(*it, std::move(reply), std::move(page));
    return true;
  }

  if (name == "ui_log") {
    auto it = a.find("msg");
    // The comma operator sends the rejection first and then returns true, since the command was
    // recognised even though it failed.
    if (it == a.end()) return reply(Outcome::reject(missing_argument(name, "msg"))), true;
    if (!it->is_string()) return reply(Outcome::reject(wrong_argument(name, "msg", "text"))), true;
    if (tracing()) hooks_.trace("[ui] " + it->get<std::string>());
    reply(Outcome::answer(nullptr));
    return true;
  }

  if (name == "notice") {
    // The hook is copied into the task, which therefore does not depend on this object. A missing
    // hook, an empty result and an exception all answer null.
    hooks_.spawn([notice = hooks_.notice, reply = std::move(reply)] {
      std::optional<Json> n;
      try {
        if (notice) n = notice();
      } catch (const std::exception&) {
      }
      reply(Outcome::answer(n ? *n : Json(nullptr)));
    });
    return true;
  }

  if (name == "restart") {
    // The program ends here; the page gets no answer.
    if (hooks_.restart) hooks_.restart();
    return true;
  }

  if (name == "demo_prompt") {
    auto p = demo_prompt_from(hooks_.getenv("TOLVET_DEMO"));
    reply(Outcome::answer(p ? Json(*p) : Json(nullptr)));
    return true;
  }

  if (name == "check_update") {
    auto it = a.find("install");
    if (it == a.end()) return reply(Outcome::reject(missing_argument(name, "install"))), true;
    if (!it->is_boolean()) return reply(Outcome::reject(wrong_argument(name, "install", "a boolean"))), true;
    const bool install = it->get<bool>();
    // The engine is passed on even when none is registered; unlike rpc, this command does not need
    // one to start.
    hooks_.spawn([check = hooks_.check_update, engine = engine(), install, reply = std::move(reply)] {
      try {
        if (!check) throw Error("updates are not available in this copy of Wendle");
        auto v = check(install, engine);
        reply(Outcome::answer(v ? Json(*v) : Json(nullptr)));
      } catch (const std::exception& e) {
        reply(Outcome::reject(error_text(e)));
      }
    });
    return true;
  }

  // reveal_settings
  auto engine = this->engine();
  if (!engine) {
    reply(Outcome::reject(std::string(kNoEngine)));
    return true;
  }
  try {
    // Thrown inside the try so that a missing hook reaches the page in the same way as a failing
    // one.
    if (!hooks_.reveal) throw Error("no file manager to show the settings file");
    hooks_.reveal(engine->paths().settings);
    reply(Outcome::answer(nullptr));
  } catch (const std::exception& e) {
    reply(Outcome::reject(error_text(e)));
  }
  return true;
}

void Commands::rpc(const Json& req, Reply reply, std::stop_token page) {
  auto engine = this->engine();
  if (!engine) {
    reply(Outcome::reject(std::string(kNoEngine)));
    return;
  }
  // The request is copied because the caller's reference may be gone when the task runs. The task
  // also holds a plain pointer to this object, which must therefore outlive every request still
  // running.
  hooks_.spawn([this, engine = std::move(*engine), req, reply = std::move(reply), page = std::move(page)]() mutable {
    const std::string op = op_name(req);
    Outcome outcome;
    try {
      outcome = Outcome::answer(hooks_.run(engine, req, page));
    } catch (const std::exception& e) {
      outcome = Outcome::reject(error_text(e));
    }
    // The trace line comes before the reply because the reply moves the outcome away.
    if (auto line = rpc_trace_line(tracing(), op, outcome)) hooks_.trace(*line);
    reply(std::move(outcome));
  });
}

}  // namespace tolvet::app
