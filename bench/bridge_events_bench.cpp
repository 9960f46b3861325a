// The engine's events under a paired phone's long messages, measured from outside as users run the
// program: `tolvet serve` as a child on a fresh data home whose day's allowance is spent (the wendle
// is halted, so no turn runs and each message comes back as a chat event of its own).
//
// For 20 s, the phone's 8 connections (signed in with its device token, relayed so they count as
// remote) each keep two `say` of 4 MiB in flight, reading everything they are sent. Beside them a
// local listener reads everything, as the window does, and asks "whoami" on its own connection
// every half second; and fresh local connections ask "whoami" one after another.
//
// Counters: listener_stayed (1 when the listener was never cut off), listener_asked and
// listener_answered, listener_max_ms (the slowest of its answers; one still unanswered at the end
// counts from its asking to then), listener_mb (what it read), reloaded (the "reloaded" events it
// got); fresh_asked, fresh_answered, fresh_p50_ms and fresh_max_ms (from connecting to the answer);
// says (the phone's answers), peak_mb (the service's highest resident size). TOLVET_BENCH_SERVE
// names another build of the program to measure instead, for comparisons.
#include "support/paired_phone.hpp"
#include "support/proc_status.hpp"
#include "support/serve_child.hpp"
#include "support/ws_client.hpp"
#include "base/json.hpp"
#include "engine/engine.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Client = tolvet::bench::WsClient;

constexpr int kPhoneConnections = 8;
constexpr int kInFlight = 2;
constexpr std::size_t kSay = 4u << 20;
constexpr auto kRun = std::chrono::seconds(20);
constexpr auto kAskEvery = std::chrono::milliseconds(500);

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_PhoneSaysWhileHalted(benchmark::State& state) {
  for (auto _ : state) {
    std::string token;
    tolvet::bench::ServeChild service(
        "events",
        [&token] {
          // The day's allowance spent: the service starts halted.
          token = tolvet::bench::pair_phone([](tolvet::Tolvet& engine) {
            auto settings = engine.settings();
            settings.daily_budget = 0;
            engine.save_settings(settings);
          });
        },
        TOLVET_SERVE_PROGRAM);
    std::atomic<bool> stop = false;
    std::atomic<int> says = 0;
    const std::string say =
        tolvet::Json{{"id", 0}, {"req", {{"op", "say"}, {"text", std::string(kSay, 'x')}}}}.dump();

    std::vector<std::unique_ptr<Client>> phones;
    for (int i = 0; i < kPhoneConnections; ++i) phones.push_back(std::make_unique<Client>(service.port(), token));
    std::vector<std::thread> threads;
    for (auto& phone : phones)
      threads.emplace_back([&, p = phone.get()] {
        try {
          for (int i = 0; i < kInFlight; ++i) p->send(say);
          while (!stop) {
            p->answer();
            ++says;
            if (!stop) p->send(say);
          }
        } catch (const std::exception&) {
          // Hung up at the end (or cut off).
        }
      });

    // The listener: reads everything, and asks on its own connection every half second.
    Client listener(service.port());
    bool stayed = true;
    int asked = 0, answered = 0, reloaded = 0;
    double listener_max = 0, listener_bytes = 0;
    std::map<int, Clock::time_point> waiting;
    std::thread listening([&] {
      auto next_ask = Clock::now();
      try {
        while (!stop) {
          if (Clock::now() >= next_ask) {
            waiting[++asked] = Clock::now();
            listener.send(R"({"id":)" + std::to_string(asked) + R"(,"req":{"op":"whoami"}})");
            next_ask += kAskEvery;
          }
          const std::string frame = listener.read();
          listener_bytes += static_cast<double>(frame.size());
          if (frame.rfind(R"({"event":{"type":"reloaded"})", 0) == 0) ++reloaded;
          if (frame.rfind(R"({"id":)", 0) == 0) {
            const int id = tolvet::Json::parse(frame)["id"].get<int>();
            listener_max = std::max(listener_max, ms(Clock::now() - waiting[id]));
            waiting.erase(id);
            ++answered;
          }
        }
      } catch (const std::exception&) {
        if (!stop) stayed = false;
      }
    });

    // Fresh local connections, one after another.
    std::vector<double> fresh;
    int fresh_asked = 0;
    std::mutex asking_mu;
    Client* current = nullptr;  // hung up at the end, should it still wait
    std::thread asking([&] {
      while (!stop) {
        ++fresh_asked;
        const auto t0 = Clock::now();
        std::unique_ptr<Client> c;
        try {
          c = std::make_unique<Client>(service.port());
          {
            std::lock_guard lock(asking_mu);
            current = c.get();
          }
          c->send(R"({"id":1,"req":{"op":"whoami"}})");
          c->answer();
          fresh.push_back(ms(Clock::now() - t0));
        } catch (const std::exception&) {
        }
        {
          std::lock_guard lock(asking_mu);
          current = nullptr;
        }
        c.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
    });

    std::this_thread::sleep_for(kRun);
    const tolvet::bench::ProcStatus status = tolvet::bench::proc_status(service.pid());
    stop = true;
    {
      std::lock_guard lock(asking_mu);
      if (current) current->hang_up();
    }
    asking.join();
    listener.hang_up();
    listening.join();
    for (auto& p : phones) p->hang_up();
    for (auto& t : threads) t.join();
    for (const auto& [id, at] : waiting) listener_max = std::max(listener_max, ms(Clock::now() - at));

    std::sort(fresh.begin(), fresh.end());
    state.counters["listener_stayed"] = stayed ? 1 : 0;
    state.counters["listener_asked"] = asked;
    state.counters["listener_answered"] = answered;
    state.counters["listener_max_ms"] = listener_max;
    state.counters["listener_mb"] = listener_bytes / (1024.0 * 1024.0);
    state.counters["reloaded"] = reloaded;
    state.counters["fresh_asked"] = fresh_asked;
    state.counters["fresh_answered"] = static_cast<double>(fresh.size());
    state.counters["fresh_p50_ms"] = fresh.empty() ? 0 : fresh[fresh.size() / 2];
    state.counters["fresh_max_ms"] = fresh.empty() ? 0 : fresh.back();
    state.counters["says"] = says.load();
    state.counters["peak_mb"] = status.hwm_kb / 1024.0;
  }
}

BENCHMARK(BM_PhoneSaysWhileHalted)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
