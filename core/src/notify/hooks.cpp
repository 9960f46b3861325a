/*
 * Prepares a petition's notice on the calling thread and leaves the delivery to `spawn`. The
 * quiet-hours check and the database reads come first, so no delivery is started when there is
 * nobody to tell.
 */
#include "notify/hooks.hpp"

#include "notify/notice.hpp"
#include "notify/send.hpp"

#include <cstdio>
#include <thread>

namespace tolvet::notify {

void notify_phones(const Tolvet& engine, const Petition& p, const Spawn& spawn) {
  try {
    Tolvet t = engine;
    if (quiet(t.settings(), clock::now())) return;
    std::vector<PushTarget> targets;
    try {
      targets = t.db()->push_targets();
    } catch (const std::exception&) {
      return;
    }
    if (targets.empty()) return;
    std::optional<std::int64_t> task;
    try {
      // A failed lookup leaves `task` empty: the notice still goes out, grouped by village instead
      // of by task.
      task = t.db()->petition_task(p.id);
    } catch (const std::exception&) {
    }
    Payload payload = petition_notice(p, task);
    // Everything is captured by value, because a detached thread can outlive the caller's engine
    // and petition.
    spawn([t, targets = std::move(targets), payload = std::move(payload)] {
      try {
        push_to(t, targets, payload);
      } catch (const std::exception&) {
        // Each failure was written out where it happened.
      }
    });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[push] %s\n", e.what());
  }
}

void install(EngineHooks& h, Spawn spawn) {
  if (!spawn) spawn = [](std::function<void()> send) { std::thread(std::move(send)).detach(); };
  h.notify_phones = [spawn = std::move(spawn)](const Tolvet& t, const Petition& p) { notify_phones(t, p, spawn); };
}

}  // namespace tolvet::notify
