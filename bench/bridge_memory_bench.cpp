// The memory of `tolvet serve` under large requests, measured from outside as users run it: the
// service is started as a child on a fresh data home for each case, its bridge on 127.0.0.1.
//
// Each connection sends 64 messages at once, each {"id": i, "req": {"op": "snapshot"}, "pad":
// "<16 MiB of x>"}, without reading; waits 2 s; then reads every answer. Cases: one local
// connection, 8 local connections, and a paired phone's 8 connections (signed in with its device
// token, relayed so they count as remote, whose messages may be 40 MiB); and one and 8 local
// connections with the padding inside "req" instead, where the bridge keeps and parses it.
//
// Counters, in MiB of the service's memory: start_mb (resident before), peak_mb (VmHWM, the
// highest resident size), after_mb (resident once every answer was read), settled_mb (2 s later),
// and bound_mb: the start plus what the bridge's bounds let these connections hold (each one's
// requests in flight, counted as they are read, waiting and running, and its outgoing queue).
// answered and refused count the answers.
#include "support/paired_phone.hpp"
#include "support/proc_status.hpp"
#include "support/serve_child.hpp"
#include "support/ws_client.hpp"
#include "bridge/server.hpp"
#include "engine/engine.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using tolvet::bench::proc_status;
using tolvet::bench::ProcStatus;

constexpr int kMessages = 64;
constexpr std::size_t kPad = 16u << 20;
constexpr double kMiB = 1024.0 * 1024.0;
// The bridge's bounds for one connection, in MiB, as the service sets them: its requests in flight
// (a local caller's, a remote caller's) and its outgoing queue.
const tolvet::bridge::Limits kLimits;
const double kLocalRequests = static_cast<double>(tolvet::bridge::request_bytes_bound(kLimits, true)) / kMiB;
const double kRemoteRequests = static_cast<double>(tolvet::bridge::request_bytes_bound(kLimits, false)) / kMiB;
const double kOutgoing = static_cast<double>(kLimits.queued_bytes) / kMiB;

// `tolvet serve` as a child with one paired phone (see ServeChild).
struct Service {
  std::string token;  // the phone's
  tolvet::bench::ServeChild child{"memory", [this] { token = tolvet::bench::pair_phone(); }, TOLVET_SERVE_PROGRAM};
  pid_t pid() const { return child.pid(); }
  std::uint16_t port() const { return child.port(); }
};

using Client = tolvet::bench::WsClient;

void burst(benchmark::State& state, int connections, bool phone, bool inside = false) {
  for (auto _ : state) {
    Service service;
    std::this_thread::sleep_for(std::chrono::seconds(1));  // start-up settles
    const ProcStatus start = proc_status(service.pid());
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < connections; ++i)
      clients.push_back(std::make_unique<Client>(service.port(), phone ? std::optional(service.token) : std::nullopt));
    std::atomic<int> answered = 0, refused = 0;
    std::barrier sent(connections + 1), read(connections + 1);
    std::vector<std::thread> threads;
    for (int c = 0; c < connections; ++c)
      threads.emplace_back([&, c] {
        const std::string pad(kPad, 'x');
        for (int i = 0; i < kMessages; ++i)
          clients[static_cast<std::size_t>(c)]->send(
              inside ? R"({"id":)" + std::to_string(i) + R"(,"req":{"op":"snapshot","pad":")" + pad + "\"}}"
                     : R"({"id":)" + std::to_string(i) + R"(,"req":{"op":"snapshot"},"pad":")" + pad + "\"}");
        sent.arrive_and_wait();
        read.arrive_and_wait();
        for (int i = 0; i < kMessages; ++i) {
          const std::string a = clients[static_cast<std::size_t>(c)]->answer();
          if (a.find("too many requests at once") != std::string::npos)
            ++refused;
          else if (a.find("\"ok\"") != std::string::npos)
            ++answered;
        }
      });
    sent.arrive_and_wait();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    read.arrive_and_wait();
    for (auto& t : threads) t.join();
    const ProcStatus after = proc_status(service.pid());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const ProcStatus settled = proc_status(service.pid());
    const double per = (phone ? kRemoteRequests : kLocalRequests) + kOutgoing;
    state.counters["start_mb"] = start.rss_kb / 1024.0;
    state.counters["peak_mb"] = settled.hwm_kb / 1024.0;
    state.counters["after_mb"] = after.rss_kb / 1024.0;
    state.counters["settled_mb"] = settled.rss_kb / 1024.0;
    state.counters["bound_mb"] = start.rss_kb / 1024.0 + per * connections;
    state.counters["answered"] = answered.load();
    state.counters["refused"] = refused.load();
    state.counters["sent_mb"] = static_cast<double>(kPad) * kMessages * connections / kMiB;
  }
}

void BM_OneLocalConnection(benchmark::State& s) { burst(s, 1, false); }
void BM_EightLocalConnections(benchmark::State& s) { burst(s, 8, false); }
void BM_PhoneEightConnections(benchmark::State& s) { burst(s, 8, true); }
// The same with the padding inside "req", which the bridge keeps and parses.
void BM_OneLocalConnectionPadInRequest(benchmark::State& s) { burst(s, 1, false, true); }
void BM_EightLocalConnectionsPadInRequest(benchmark::State& s) { burst(s, 8, false, true); }

BENCHMARK(BM_OneLocalConnection)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_EightLocalConnections)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_PhoneEightConnections)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_OneLocalConnectionPadInRequest)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_EightLocalConnectionsPadInRequest)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
