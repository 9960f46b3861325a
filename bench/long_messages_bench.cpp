// Long messages from a paired phone, after the bridge has accepted them, measured on `tolvet serve`
// as users run it: the service is started as a child on a fresh data home for each case, its bridge
// on 127.0.0.1, the phone signed in with its device token and relayed so that it counts as remote.
//
// BM_PausedWorkSnapshot: today's allowance is spent (raised to 0 before the start). The phone says
// two messages of 25 MiB; once the Mayor has kept them as paused work, a local connection (the
// window) asks for the snapshot, and again after the service restarts on the same data home.
// Counters: answered and answered_after_restart (1 when the snapshot came back as a value),
// snapshot_kb and snapshot_after_restart_kb (the answer's size), paused_mb (the service's resident
// memory then).
//
// BM_FiveLongSays: the phone says five messages of 32 MiB, one after another, each answered, and
// the Mayor (on the rehearsal model) runs its turns on them. Counters, in MiB of the service's
// memory: start_mb (resident before), peak_mb (VmHWM), settled_mb (resident a quiet minute after the
// last turn ended).
#include "support/paired_phone.hpp"
#include "support/proc_status.hpp"
#include "support/serve_child.hpp"
#include "support/ws_client.hpp"
#include "engine/engine.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace {

using tolvet::bench::proc_status;
using tolvet::bench::WsClient;
using tolvet::Json;

constexpr double kMiB = 1024.0 * 1024.0;

// `tolvet serve` as a child with one paired phone; `prepare` runs on the seeding engine after the
// pairing.
struct Service {
  explicit Service(std::function<void(tolvet::Tolvet&)> prepare = {})
      : child("long", [this, prepare] { token = tolvet::bench::pair_phone(prepare); }, TOLVET_SERVE_PROGRAM) {}
  std::string token;  // the phone's
  tolvet::bench::ServeChild child;
};

// The phone says `text` and waits for the answer.
void phone_says(WsClient& phone, int id, const std::string& text) {
  phone.send(Json{{"id", id}, {"req", {{"op", "say"}, {"text", text}}}}.dump());
  phone.answer();
}

// The snapshot as the window asks for it: the answer's text.
std::string window_snapshot(std::uint16_t port) {
  WsClient window(port);
  window.send(R"({"id":1,"req":{"op":"snapshot"}})");
  return window.answer();
}

// Asks for the snapshot until `done` says so of its answer or `seconds` have passed; the last answer.
std::string snapshot_until(std::uint16_t port, const std::function<bool(const Json&)>& done, int seconds) {
  std::string answer;
  for (int i = 0; i < seconds * 5; ++i) {
    answer = window_snapshot(port);
    const Json a = Json::parse(answer, nullptr, false);
    if (!a.is_object() || !a.contains("ok") || done(a["ok"])) return answer;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return answer;
}

bool answered(const std::string& answer) { return answer.find("\"ok\":") != std::string::npos; }

void BM_PausedWorkSnapshot(benchmark::State& state) {
  for (auto _ : state) {
    Service service([](tolvet::Tolvet& engine) { engine.raise_today(0.0); });
    {
      WsClient phone(service.child.port(), service.token);
      const std::size_t size = std::size_t{25} << 20;
      phone_says(phone, 1, "Summarise this\n" + std::string(size, 'x'));
      phone_says(phone, 2, "And this\n" + std::string(size, 'y'));
    }
    // Until both are kept (or the snapshot cannot be sent at all).
    const std::string before = snapshot_until(
        service.child.port(), [](const Json& s) { return s["paused_work"].size() >= 2; }, 30);
    state.counters["answered"] = answered(before) ? 1 : 0;
    state.counters["snapshot_kb"] = static_cast<double>(before.size()) / 1024.0;
    state.counters["paused_mb"] = proc_status(service.child.pid()).rss_kb / 1024.0;
    service.child.restart();
    const std::string after = window_snapshot(service.child.port());
    state.counters["answered_after_restart"] = answered(after) ? 1 : 0;
    state.counters["snapshot_after_restart_kb"] = static_cast<double>(after.size()) / 1024.0;
  }
}

void BM_FiveLongSays(benchmark::State& state) {
  for (auto _ : state) {
    Service service;
    std::this_thread::sleep_for(std::chrono::seconds(1));  // start-up settles
    const auto start = proc_status(service.child.pid());
    {
      WsClient phone(service.child.port(), service.token);
      const std::size_t size = std::size_t{32} << 20;
      for (int i = 0; i < 5; ++i) phone_says(phone, i + 1, std::string(size, static_cast<char>('a' + i)));
    }
    // Until no turn runs, then a quiet minute.
    snapshot_until(service.child.port(), [](const Json& s) { return s["busy"] == 0; }, 300);
    std::this_thread::sleep_for(std::chrono::seconds(60));
    const auto settled = proc_status(service.child.pid());
    state.counters["start_mb"] = start.rss_kb / 1024.0;
    state.counters["peak_mb"] = settled.hwm_kb / 1024.0;
    state.counters["settled_mb"] = settled.rss_kb / 1024.0;
    state.counters["sent_mb"] = 5 * 32.0;
  }
}

BENCHMARK(BM_PausedWorkSnapshot)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_FiveLongSays)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
