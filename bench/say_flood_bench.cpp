// A paired phone's flood of messages, measured on `tolvet serve` as users run it: the service is
// started as a child on a fresh data home for each case, its bridge on 127.0.0.1, the phone signed in
// with its device token and relayed so that it counts as remote.
//
// The phone keeps 8 connections, each with 2 `say` of 4 MiB in flight (a new one sent as each is
// answered), for TOLVET_FLOOD_SECONDS seconds (default 15; 120 for the long version), while the window
// (a local connection) asks for `devices` and `snapshot` every quarter second. Cases: the wendle
// halted (today's allowance spent before the start), and the Mayor at work on the rehearsal model.
//
// Counters: start_mb (the service's resident memory before), flood_peak_mb (the highest resident
// size sampled during the flood), after_mb (10 s after the flood), settled_mb (a further 20 s),
// hwm_mb (VmHWM); accepted and refused (the says answered each way), stored (the flood's messages
// found in the store afterwards, read from another connection: paused work while halted, else
// the waiting messages and the chat), lost (accepted and not stored: must be 0); window_max_ms and
// window_answers (the window's slowest answer and how many it got).
#include "support/paired_phone.hpp"
#include "support/proc_status.hpp"
#include "support/serve_child.hpp"
#include "support/ws_client.hpp"
#include "engine/engine.hpp"
#include "store/db.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using tolvet::Json;
using tolvet::bench::proc_status;
using tolvet::bench::WsClient;
using Clock = std::chrono::steady_clock;

constexpr int kConnections = 8;
constexpr int kInFlight = 2;
constexpr std::size_t kSay = std::size_t{4} << 20;

int flood_seconds() {
  const char* v = std::getenv("TOLVET_FLOOD_SECONDS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 15;
}

struct Service {
  explicit Service(std::function<void(tolvet::Tolvet&)> prepare)
      : child("flood", [this, prepare] { token = tolvet::bench::pair_phone(prepare); }, TOLVET_SERVE_PROGRAM) {}
  std::string token;
  tolvet::bench::ServeChild child;
};

std::int64_t count(tolvet::Db& db, const std::string& sql) { return db.one<std::int64_t>(sql).value_or(0); }

void flood(benchmark::State& state, bool halted) {
  const int seconds = flood_seconds();
  for (auto _ : state) {
    Service service([halted](tolvet::Tolvet& engine) {
      if (halted) engine.raise_today(0.0);
    });
    const pid_t pid = service.child.pid();
    std::this_thread::sleep_for(std::chrono::seconds(1));  // start-up settles
    const double start_mb = proc_status(pid).rss_kb / 1024.0;

    std::atomic<bool> flooding{true};
    std::atomic<int> accepted{0}, refused{0}, other{0};
    std::atomic<long> peak_kb{0};
    std::atomic<long> window_max_us{0};
    std::atomic<int> window_answers{0};

    std::vector<std::thread> threads;
    for (int c = 0; c < kConnections; ++c)
      threads.emplace_back([&, c] {
        WsClient phone(service.child.port(), service.token);
        const std::string body(kSay, static_cast<char>('a' + c));
        int next = 0, waiting = 0;
        auto send = [&] {
          const std::string text = "flood " + std::to_string(c) + "." + std::to_string(next) + " " + body;
          phone.send(Json{{"id", next++}, {"req", {{"op", "say"}, {"text", text}}}}.dump());
          ++waiting;
        };
        for (int i = 0; i < kInFlight; ++i) send();
        while (waiting > 0) {
          const Json a = Json::parse(phone.answer(), nullptr, false);
          --waiting;
          if (a.is_object() && a.contains("ok"))
            ++accepted;
          else if (a.is_object() && a.contains("err"))
            ++refused;
          else
            ++other;
          if (flooding) send();
        }
      });
    std::thread window([&] {
      WsClient w(service.child.port());
      int id = 0;
      while (flooding) {
        const auto t0 = Clock::now();
        w.send(Json{{"id", ++id}, {"req", {{"op", id % 2 ? "devices" : "snapshot"}}}}.dump());
        w.answer();
        const long us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
        window_max_us = std::max(window_max_us.load(), us);
        ++window_answers;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
    });
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
      peak_kb = std::max(peak_kb.load(), proc_status(pid).rss_kb);
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    flooding = false;
    for (auto& t : threads) t.join();
    window.join();
    peak_kb = std::max(peak_kb.load(), proc_status(pid).rss_kb);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double after_mb = proc_status(pid).rss_kb / 1024.0;
    std::this_thread::sleep_for(std::chrono::seconds(20));
    const auto settled = proc_status(pid);

    // Read from a connection of its own, while the service still runs.
    tolvet::Db db = tolvet::Db::open_reader(service.child.home() / "tolvet.sqlite");
    const std::string flood_text = "substr(text, 1, 6)='flood '";
    const std::int64_t stored =
        halted ? count(db, "SELECT COUNT(*) FROM paused_work WHERE " + flood_text)
               : count(db, "SELECT COUNT(*) FROM inbox WHERE " + flood_text) +
                     count(db, "SELECT COUNT(*) FROM messages WHERE kind='human' AND " + flood_text);

    state.counters["start_mb"] = start_mb;
    state.counters["flood_peak_mb"] = static_cast<double>(peak_kb.load()) / 1024.0;
    state.counters["after_mb"] = after_mb;
    state.counters["settled_mb"] = settled.rss_kb / 1024.0;
    state.counters["hwm_mb"] = settled.hwm_kb / 1024.0;
    state.counters["seconds"] = seconds;
    state.counters["accepted"] = accepted.load();
    state.counters["refused"] = refused.load();
    state.counters["other"] = other.load();
    state.counters["stored"] = static_cast<double>(stored);
    state.counters["lost"] = static_cast<double>(std::max<std::int64_t>(0, accepted.load() - stored));
    state.counters["window_max_ms"] = static_cast<double>(window_max_us.load()) / 1000.0;
    state.counters["window_answers"] = window_answers.load();
  }
}

void BM_FloodWhileHalted(benchmark::State& s) { flood(s, true); }
void BM_FloodWhileAtWork(benchmark::State& s) { flood(s, false); }

BENCHMARK(BM_FloodWhileHalted)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_FloodWhileAtWork)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
