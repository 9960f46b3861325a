// The bridge under many callers, next to a minimal Node.js server on the same machine. 50 local
// WebSocket clients each send requests one after another, all at once: "devices" (a small answer)
// and "snapshot" (about 21 KB). The Node server (Node 20 with the npm `ws` package, installed into
// a temporary folder when the benchmark starts) answers every request with the bytes the bridge
// answered, so it does no work but the sockets'. A flood of 3,000 "snapshot" requests sent at once
// on one connection shows the threads and memory each server holds meanwhile.
//
// The cases run twice: against the bridge on an engine in this process ("Bridge", with no
// coding-agent programs or accounts to ask), and against the background service itself
// ("Service": `tolvet serve` started as a child on a temporary data home seeded like the first,
// with this environment, so its settings view asks this computer's programs and accounts as the
// shipped program does; its port read from "running.json"), each beside a Node server answering
// that server's own recorded answers ("Node", "ServiceNode").
//
// Counters: req_per_s, p50_us and p99_us per case; threads_peak, threads_before, rss_growth_mb
// and refused for the floods. Each Node case of "devices" and "snapshot" also gives the figures of
// the case before it (its bridge or service) against its own, measured in the same run: rate_vs_node
// (goal: at least 1) and p99_vs_node (goal: at most 1). Last, "Turns_Service": 50 clients of the service taking turns back to
// back for a minute (see `turns`). Without `node` and `npm` on PATH (or without the registry) the Node
// cases are skipped with a message.
#include "base/json.hpp"
#include "support/serve_child.hpp"
#include "support/ws_client.hpp"
#include "base/paths.hpp"
#include "bridge/server.hpp"
#include "dispatch/snapshot.hpp"
#include "phone/pairing.hpp"
#include "store/db.hpp"
#include "support/engine_home.hpp"
#include "support/proc_status.hpp"

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using tolvet::Json;
using tolvet::bench::proc_status;
using tolvet::bench::ProcStatus;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 50;
constexpr int kFlood = 3000;
constexpr std::size_t kSnapshotBytes = 21 * 1024;

using Client = tolvet::bench::WsClient;

// Three paired phones and `petitions` open petitions in the engine's current settlement.
void seed(tolvet::Tolvet& engine, int petitions) {
  {
    auto db = engine.db();
    for (int i = 0; i < 3; ++i) {
      const auto p = tolvet::phone::start_pairing(*db, false);
      tolvet::phone::redeem(*db, p.code, "Phone " + std::to_string(i + 1));
    }
  }
  const auto town = engine.current_tolvet();
  for (int i = 0; i < petitions; ++i)
    engine.db()->petition_add(town, std::nullopt, "sandbox", "may I run this? " + std::to_string(i),
                              Json{{"command", "ls -la"}});
}

// A village whose snapshot answer is about 21 KB, with three paired phones, and the bridge on it.
struct Bridge {
  Bridge() : home("bridge") {
    seed(home.engine, 0);
    const auto town = home.engine.current_tolvet();
    for (; petitions < 400 && snapshot_size() < kSnapshotBytes; ++petitions)
      home.engine.db()->petition_add(town, std::nullopt, "sandbox", "may I run this? " + std::to_string(petitions),
                                     Json{{"command", "ls -la"}});
    tolvet::bridge::Options o;
    o.bind = "127.0.0.1";
    o.port = 0;
    o.assets = home.dir;
    server = tolvet::bridge::Server::start(home.engine, std::move(o));
  }
  std::size_t snapshot_size() {
    return tolvet::json::dump(tolvet::dispatch::snapshot(home.engine)).size();
  }
  tolvet::bench::EngineHome home;
  int petitions = 0;
  std::unique_ptr<tolvet::bridge::Server> server;
};

Bridge& bridge() {
  static Bridge b;
  return b;
}

// `tolvet serve` as a child process on a temporary data home seeded as the bridge's is (see
// ServeChild); none, with a message, when it does not serve.
tolvet::bench::ServeChild* service() {
  static std::unique_ptr<tolvet::bench::ServeChild> s = []() -> std::unique_ptr<tolvet::bench::ServeChild> {
    const int petitions = bridge().petitions;
    try {
      return std::make_unique<tolvet::bench::ServeChild>(
          "serve",
          [petitions] {
            // Seeded by an engine in this process, shut down before the service takes the data home.
            tolvet::EngineOptions o;
            o.start_clock = false;
            tolvet::Tolvet engine = tolvet::Tolvet::open(tolvet::Paths::resolve(), o);
            seed(engine, petitions);
            engine.shutdown();
          },
          TOLVET_SERVE_PROGRAM);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "service cases skipped: %s\n", e.what());
      return nullptr;
    }
  }();
  return s.get();
}

// What a server answers one "devices" and one "snapshot" request.
struct Answers {
  std::string devices;
  std::string snapshot;
};

const char* kNodeServer = R"(
const { WebSocketServer } = require('ws');
const fs = require('fs');
const answers = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const wss = new WebSocketServer({ host: '127.0.0.1', port: 0, path: '/ws' });
wss.on('listening', () => { console.log(wss.address().port); });
wss.on('connection', (ws) => {
  ws.send('{"auth":"ok","local":true}');
  ws.on('message', (data) => {
    ws.send(data.toString().includes('"snapshot"') ? answers.snapshot : answers.devices);
  });
});
)";

// A temporary folder, removed when the benchmark program ends.
struct Folder {
  std::string path;
  Folder() = default;
  explicit Folder(std::string p) : path(std::move(p)) {}
  Folder(Folder&& other) noexcept : path(std::exchange(other.path, {})) {}
  Folder& operator=(Folder&&) = delete;
  ~Folder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

// The folder with the npm `ws` package installed, once; empty when it cannot be installed.
const std::string& node_folder() {
  static const Folder folder = []() -> Folder {
    char templ[] = "/tmp/tolvet-bench-node-XXXXXX";
    if (!::mkdtemp(templ)) return {};
    Folder dir{templ};
    const std::string install =
        "cd '" + dir.path + "' && npm install --no-audit --no-fund --silent ws@8 >/dev/null 2>&1";
    if (std::system(install.c_str()) != 0) {
      std::fprintf(stderr, "node cases skipped: npm install ws failed\n");
      return {};
    }
    std::ofstream(dir.path + "/server.js") << kNodeServer;
    return dir;
  }();
  return folder.path;
}

// A Node server answering `answers`, on its own port; none when Node or `ws` is missing.
struct Node {
  pid_t pid = -1;
  std::uint16_t port = 0;
  std::string answers_file;
  ~Node() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    if (!answers_file.empty()) std::remove(answers_file.c_str());
  }
};

std::unique_ptr<Node> start_node(const Answers& a, const char* name) {
  const std::string& dir = node_folder();
  if (dir.empty()) return nullptr;
  auto nd = std::make_unique<Node>();
  nd->answers_file = dir + "/" + name + ".json";
  std::ofstream(nd->answers_file) << Json{{"devices", a.devices}, {"snapshot", a.snapshot}}.dump();
  int out[2];
  if (::pipe(out) != 0) return nullptr;
  nd->pid = ::fork();
  if (nd->pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    const std::string script = dir + "/server.js";
    ::chdir(dir.c_str());
    ::execlp("node", "node", script.c_str(), nd->answers_file.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char ch;
  while (::read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
  ::close(out[0]);
  if (line.empty()) {
    std::fprintf(stderr, "node cases skipped: the Node server did not start\n");
    return nullptr;
  }
  nd->port = static_cast<std::uint16_t>(std::stoi(line));
  return nd;
}

// One "devices" and one "snapshot" answer of the server on `port`.
Answers record(std::uint16_t port, const char* name) {
  Client c(port);
  Answers a;
  c.send(Json{{"id", 1}, {"req", {{"op", "devices"}}}}.dump());
  a.devices = c.answer();
  c.send(Json{{"id", 1}, {"req", {{"op", "snapshot"}}}}.dump());
  a.snapshot = c.answer();
  std::fprintf(stderr, "recorded %s answers: devices %zu bytes, snapshot %zu bytes\n", name, a.devices.size(),
               a.snapshot.size());
  return a;
}

// The Node server answering the in-process bridge's answers.
Node* node() {
  static std::unique_ptr<Node> n = start_node(record(bridge().server->port(), "bridge"), "bridge");
  return n.get();
}

// The Node server answering the service's answers.
Node* service_node() {
  static std::unique_ptr<Node> n = service() ? start_node(record(service()->port(), "service"), "service") : nullptr;
  return n.get();
}

// The figures of the last case of `callers` that ran: a Node case sets its own against them.
struct Figures {
  double req_per_s = 0;
  double p99_us = 0;
};
Figures last_callers;

// 50 clients, each sending `per_client` requests one after another, all at once.
void callers(benchmark::State& state, std::uint16_t port, const char* op, int per_client) {
  const std::string request = Json{{"id", 1}, {"req", {{"op", op}}}}.dump();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<Client>(port));
  std::vector<std::vector<double>> latencies(kClients);
  double seconds = 0;
  for (auto _ : state) {
    std::atomic<int> ready = 0;
    std::vector<std::thread> threads;
    const auto begin = Clock::now();
    for (int i = 0; i < kClients; ++i)
      threads.emplace_back([&, i] {
        auto& c = *clients[static_cast<std::size_t>(i)];
        auto& lat = latencies[static_cast<std::size_t>(i)];
        ++ready;
        while (ready.load() < kClients) std::this_thread::yield();
        for (int n = 0; n < per_client; ++n) {
          const auto t0 = Clock::now();
          c.send(request);
          c.answer();
          lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
      });
    for (auto& t : threads) t.join();
    const double took = std::chrono::duration<double>(Clock::now() - begin).count();
    seconds += took;
    state.SetIterationTime(took);
  }
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  state.counters["req_per_s"] = seconds > 0 ? static_cast<double>(all.size()) / seconds : 0;
  state.counters["p50_us"] = all.empty() ? 0 : all[all.size() / 2];
  state.counters["p99_us"] = all.empty() ? 0 : all[all.size() * 99 / 100];
  last_callers = {state.counters["req_per_s"], state.counters["p99_us"]};
}

// `callers` against a Node server, with the figures of the case before it set against its own.
void callers_vs(benchmark::State& state, std::uint16_t port, const char* op, int per_client) {
  const Figures before = last_callers;
  callers(state, port, op, per_client);
  const double rate = state.counters["req_per_s"];
  const double p99 = state.counters["p99_us"];
  if (before.req_per_s > 0 && rate > 0) state.counters["rate_vs_node"] = before.req_per_s / rate;
  if (before.p99_us > 0 && p99 > 0) state.counters["p99_vs_node"] = before.p99_us / p99;
}

// The seconds the turns case runs: TOLVET_BENCH_SECONDS, else 60.
int turn_seconds() {
  const char* v = std::getenv("TOLVET_BENCH_SECONDS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 60;
}

// The p-th percentile of sorted figures, 0 when there are none.
double percentile(const std::vector<double>& sorted, int p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, sorted.size() * static_cast<std::size_t>(p) / 100)];
}

// 50 clients taking turns back to back as the page does: each says a line to the Mayor (on the
// offline model, whose turns then write the store and stream their answers to every client), then
// takes the snapshot, again and again for `turn_seconds()`. The engine's events are read as they
// come. Counters: requests (in all), req_per_s, p50_ms, p99_ms and max_ms over every request, and
// the same per operation (say_, snapshot_).
void turns(benchmark::State& state, std::uint16_t port) {
  const int seconds = turn_seconds();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<Client>(port));
  std::vector<std::vector<double>> say_ms(kClients), snapshot_ms(kClients);
  double took = 0;
  for (auto _ : state) {
    std::atomic<int> ready = 0;
    std::vector<std::thread> threads;
    const auto begin = Clock::now();
    const auto until = begin + std::chrono::seconds(seconds);
    for (int i = 0; i < kClients; ++i)
      threads.emplace_back([&, i] {
        auto& c = *clients[static_cast<std::size_t>(i)];
        const auto k = static_cast<std::size_t>(i);
        ++ready;
        while (ready.load() < kClients) std::this_thread::yield();
        for (int n = 0; Clock::now() < until; ++n) {
          const std::string line = "client " + std::to_string(i) + " turn " + std::to_string(n);
          auto t0 = Clock::now();
          c.send(Json{{"id", 2 * n}, {"req", {{"op", "say"}, {"agent_id", nullptr}, {"text", line}}}}.dump());
          c.answer();
          auto t1 = Clock::now();
          say_ms[k].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
          c.send(Json{{"id", 2 * n + 1}, {"req", {{"op", "snapshot"}}}}.dump());
          c.answer();
          snapshot_ms[k].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t1).count());
        }
      });
    for (auto& t : threads) t.join();
    took += std::chrono::duration<double>(Clock::now() - begin).count();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
  }
  std::vector<double> all, says, snapshots;
  for (auto& l : say_ms) says.insert(says.end(), l.begin(), l.end());
  for (auto& l : snapshot_ms) snapshots.insert(snapshots.end(), l.begin(), l.end());
  all.insert(all.end(), says.begin(), says.end());
  all.insert(all.end(), snapshots.begin(), snapshots.end());
  for (auto* v : {&all, &says, &snapshots}) std::sort(v->begin(), v->end());
  state.counters["requests"] = static_cast<double>(all.size());
  state.counters["req_per_s"] = took > 0 ? static_cast<double>(all.size()) / took : 0;
  state.counters["p50_ms"] = percentile(all, 50);
  state.counters["p99_ms"] = percentile(all, 99);
  state.counters["max_ms"] = all.empty() ? 0 : all.back();
  state.counters["say_p99_ms"] = percentile(says, 99);
  state.counters["snapshot_p50_ms"] = percentile(snapshots, 50);
  state.counters["snapshot_p99_ms"] = percentile(snapshots, 99);
  state.counters["snapshot_max_ms"] = snapshots.empty() ? 0 : snapshots.back();
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) > 0) state.counters["load_avg_1m"] = load[0];
}

// 3,000 requests sent at once on one connection, answers read as they come; the server's threads
// and memory sampled meanwhile.
void flood(benchmark::State& state, std::uint16_t port, pid_t pid) {
  const std::string request = Json{{"id", 1}, {"req", {{"op", "snapshot"}}}}.dump();
  const ProcStatus before = proc_status(pid);
  ProcStatus peak = before;
  int refused = 0;
  for (auto _ : state) {
    Client c(port);
    std::atomic<bool> done = false;
    std::thread sampler([&] {
      while (!done) {
        const ProcStatus u = proc_status(pid);
        peak.threads = std::max(peak.threads, u.threads);
        peak.rss_kb = std::max(peak.rss_kb, u.rss_kb);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    std::thread sender([&] {
      for (int n = 0; n < kFlood; ++n) c.send(request);
    });
    for (int n = 0; n < kFlood; ++n)
      if (c.answer().find("too many requests at once") != std::string::npos) ++refused;
    sender.join();
    done = true;
    sampler.join();
  }
  state.counters["threads_before"] = static_cast<double>(before.threads);
  state.counters["threads_peak"] = static_cast<double>(peak.threads);
  state.counters["rss_growth_mb"] = static_cast<double>(peak.rss_kb - before.rss_kb) / 1024.0;
  state.counters["refused"] = refused;
}

void BM_Devices_Bridge(benchmark::State& s) { callers(s, bridge().server->port(), "devices", 400); }
void BM_Devices_Node(benchmark::State& s) {
  if (!node()) return s.SkipWithError("no Node server");
  callers_vs(s, node()->port, "devices", 400);
}
void BM_Snapshot_Bridge(benchmark::State& s) { callers(s, bridge().server->port(), "snapshot", 100); }
void BM_Snapshot_Node(benchmark::State& s) {
  if (!node()) return s.SkipWithError("no Node server");
  callers_vs(s, node()->port, "snapshot", 100);
}
void BM_Flood_Bridge(benchmark::State& s) { flood(s, bridge().server->port(), ::getpid()); }
void BM_Flood_Node(benchmark::State& s) {
  if (!node()) return s.SkipWithError("no Node server");
  flood(s, node()->port, node()->pid);
}

void BM_Devices_Service(benchmark::State& s) {
  if (!service()) return s.SkipWithError("no service");
  callers(s, service()->port(), "devices", 400);
}
void BM_Devices_ServiceNode(benchmark::State& s) {
  if (!service_node()) return s.SkipWithError("no Node server");
  callers_vs(s, service_node()->port, "devices", 400);
}
void BM_Snapshot_Service(benchmark::State& s) {
  if (!service()) return s.SkipWithError("no service");
  callers(s, service()->port(), "snapshot", 100);
}
void BM_Snapshot_ServiceNode(benchmark::State& s) {
  if (!service_node()) return s.SkipWithError("no Node server");
  callers_vs(s, service_node()->port, "snapshot", 100);
}
void BM_Flood_Service(benchmark::State& s) {
  if (!service()) return s.SkipWithError("no service");
  flood(s, service()->port(), service()->pid());
}
void BM_Turns_Service(benchmark::State& s) {
  if (!service()) return s.SkipWithError("no service");
  turns(s, service()->port());
}
void BM_Flood_ServiceNode(benchmark::State& s) {
  if (!service_node()) return s.SkipWithError("no Node server");
  flood(s, service_node()->port, service_node()->pid);
}

#define CASE(f) BENCHMARK(f)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond)
CASE(BM_Devices_Bridge);
CASE(BM_Devices_Node);
CASE(BM_Snapshot_Bridge);
CASE(BM_Snapshot_Node);
BENCHMARK(BM_Flood_Bridge)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Flood_Node)->Iterations(1)->Unit(benchmark::kMillisecond);
CASE(BM_Devices_Service);
CASE(BM_Devices_ServiceNode);
CASE(BM_Snapshot_Service);
CASE(BM_Snapshot_ServiceNode);
BENCHMARK(BM_Flood_Service)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Flood_ServiceNode)->Iterations(1)->Unit(benchmark::kMillisecond);
// Last: its turns leave the service's store and the Mayor's queue busy for the cases after it.
BENCHMARK(BM_Turns_Service)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
