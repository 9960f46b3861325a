// The real window under Xvfb: the shell opens the engine on a temporary data home, shows a test page
// from its own scheme, the page calls every command and takes an engine event, and the window is
// photographed. A second shell on the same data home is sent to the "already running" page.

#include "bridge_client.hpp"
#include "memory_assets.hpp"
#include "port_sockets.hpp"
#include "shared_descriptors.hpp"
#include "patience.hpp"
#include "shell.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <signal.h>
#include <unistd.h>

namespace tolvet::app {
namespace {

const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Smoke</title>
<script>window.inlineRan = true;</script>
<script type="module" src="/assets/smoke.js"></script>
<link rel="stylesheet" href="/assets/smoke.css">
</head><body><h1>Wendle smoke page</h1><a id="away" href="https://example.org/link">away</a><ul id="out"></ul></body></html>)HTML";

const char* kCss = "body { background: #161512; color: #ddd3bb; font: 15px Georgia, serif; padding: 24px; }"
                   " li { margin: 4px 0; font-family: monospace; }";

const char* kScript = R"JS(
const shell = window.__TOLVET_SHELL__;
const out = document.getElementById('out');
const results = { inShell: !!shell, inlineRan: !!window.inlineRan, protocol: location.protocol };
const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
results.rpcBad = await settle(shell.invoke('rpc', { req: { op: 42 } }));
results.rpcUnknown = await settle(shell.invoke('rpc', { req: { op: 'no_such_op' } }));
results.rpcMissing = await settle(shell.invoke('rpc', {}));
results.uiLog = await settle(shell.invoke('ui_log', { msg: 'hello from the page' }));
results.demo = await settle(shell.invoke('demo_prompt'));
results.notice = await settle(shell.invoke('notice'));
results.update = await settle(shell.invoke('check_update', { install: false }));
results.reveal = await settle(shell.invoke('reveal_settings'));
results.unknown = await settle(shell.invoke('no_such_command'));
const parallel = await Promise.all([1, 2, 3].map((i) => settle(shell.invoke('rpc', { req: { op: 'p' + i } }))));
results.parallel = parallel.map((r) => r.err);
const got = new Promise((resolve) => {
  const off = shell.listen('tolvet', (event) => { if (event.type === 'notice') { off(); resolve(event); } });
});
await shell.invoke('ui_log', { msg: 'READY' });
results.event = await got;
results.popup = window.open('https://example.org/popup') === null;
document.getElementById('away').click();
results.fetchOutside = await settle(fetch('http://127.0.0.1:9/').then(() => 'fetched'));
for (const [k, v] of Object.entries(results)) {
  const li = document.createElement('li');
  li.textContent = k + ': ' + JSON.stringify(v);
  out.appendChild(li);
}
await shell.invoke('ui_log', { msg: 'RESULT ' + JSON.stringify(results) });
)JS";

// Quits the main loop once the tests' patience is up, unless it is gone first: whichever comes first
// removes the timer, so it is removed exactly once.
class QuitAfter {
 public:
  QuitAfter()
      : id_(g_timeout_add_seconds(
            static_cast<guint>(std::chrono::duration_cast<std::chrono::seconds>(testing::kPatience).count()),
            &QuitAfter::fire, this)) {}
  ~QuitAfter() {
    if (!fired_) g_source_remove(id_);
  }
  QuitAfter(const QuitAfter&) = delete;
  QuitAfter& operator=(const QuitAfter&) = delete;
  bool fired() const { return fired_; }

 private:
  static gboolean fire(gpointer self) {
    static_cast<QuitAfter*>(self)->fired_ = true;
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  guint id_;
  bool fired_ = false;
};

// The child processes of this one, with their names ("WebKitWebProcess", cut to 15 letters).
std::vector<std::pair<pid_t, std::string>> children() {
  std::vector<std::pair<pid_t, std::string>> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    // After the name: the state, then the parent's id.
    const pid_t parent = static_cast<pid_t>(std::atol(stat.c_str() + stat.find(' ', close + 2) + 1));
    if (parent == ::getpid()) out.emplace_back(std::stoi(name), stat.substr(open + 1, close - open - 1));
  }
  return out;
}

// The program's open files that the web process `pid` holds too, leaving out what this test
// inherited. WebKit hands its web process shared memory of its own over its message channel (a
// picture of the page on its way to the window, say), and both hold it until the window's main
// loop has taken it in: that is WebKit's, passed on purpose, never a file of the program's, and
// whether one is on its way when the test looks depends on how far drawing has got.
//
// What the toolkit itself opens without close-on-exec, on threads of its own while it starts its
// processes, and that carries nothing of the program's, is left out too, each named:
// - /dev/urandom: WebKit's salt for its hashes, opened on a work queue's thread as it starts its
//   network process, which may inherit it; it reads the system's random bytes only.
std::vector<std::string> program_files_held_by(pid_t pid, const std::map<int, std::string>& inherited) {
  struct Own {
    std::string_view name;
    bool whole;  // the name itself, else names starting with it
  };
  static constexpr Own kToolkitsOwn[] = {{"/memfd:WebKit", false}, {"/dev/urandom", true}};
  std::vector<std::string> shared = testing::shared_with_child(pid, inherited);
  std::erase_if(shared, [](const std::string& s) {
    // "{descriptor} {name}"
    const std::string_view name = std::string_view(s).substr(s.find(' ') + 1);
    return std::any_of(std::begin(kToolkitsOwn), std::end(kToolkitsOwn),
                       [&](const Own& o) { return o.whole ? name == o.name : name.starts_with(o.name); });
  });
  return shared;
}

struct Smoke {
  // Requests trace from the threads they run on, several at once.
  std::mutex lines_lock;
  std::vector<std::string> lines;
  std::optional<Json> results;
  std::string ready_failure = "(not ready)";
  std::string shot_error = "(no shot)";
};

TEST(WindowSmoke, RealWindowServesThePageCommandsAndEvents) {
  // What this test inherited is not the program's.
  const auto inherited = testing::descriptors_of("self");
  int argc = 0;
  ASSERT_TRUE(gtk_init_check(&argc, nullptr)) << "no display: run under xvfb-run";

  testing::TempDir dir;
  testing::ScopedEnv home("TOLVET_HOME", (dir.path() / "home").string());
  testing::ScopedEnv vault("TOLVET_VAULT", "file");
  // The bridge takes any free port, never the program's usual one.
  testing::write_file(dir.path() / "home" / "settings.toml", "[phone]\nport = 0\n");
  const char* shot_env = std::getenv("TOLVET_SMOKE_SHOT");
  const std::filesystem::path shot = shot_env ? shot_env : (dir.path() / "window.png");

  Smoke smoke;
  ShellOptions o;
  o.config.assets = testing::memory_assets({{"/index.html", kPage}, {"/assets/smoke.js", kScript}, {"/assets/smoke.css", kCss}});
  o.engine.start_clock = false;
  o.exit_on_failure = false;
  o.hooks.getenv = [](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "TOLVET_TRACE") return "";
    if (std::string(name) == "TOLVET_DEMO") return "  build a mill ";
    return std::nullopt;
  };
  o.hooks.notice = [] { return Json{{"id", "fair"}, {"title", "Spring fair"}}; };
  o.hooks.check_update = [](bool, const std::optional<Tolvet>&) -> std::optional<std::string> { return "0.2.9"; };
  std::vector<std::filesystem::path> revealed;
  o.hooks.reveal = [&](const std::filesystem::path& p) { revealed.push_back(p); };
  Shell* shell_ptr = nullptr;
  o.hooks.trace = [&](const std::string& line) {
    {
      std::lock_guard<std::mutex> hold(smoke.lines_lock);
      smoke.lines.push_back(line);
    }
    if (line == "[ui] READY") shell_ptr->engine()->emit(ev::Notice{"from the engine"});
    if (line.rfind("[ui] RESULT ", 0) == 0) {
      smoke.results = json::try_parse(line.substr(12));
      // Let the list draw, then photograph the window and stop.
      g_timeout_add(300, [](gpointer data) -> gboolean {
        auto* s = static_cast<std::pair<Shell*, std::pair<Smoke*, std::filesystem::path>>*>(data);
        s->first->window().snapshot(s->second.second, [smoke = s->second.first](std::string err) {
          smoke->shot_error = err;
          gtk_main_quit();
        });
        delete s;
        return G_SOURCE_REMOVE;
      }, new std::pair<Shell*, std::pair<Smoke*, std::filesystem::path>>(shell_ptr, {&smoke, shot}));
    }
  };
  o.on_ready = [&](const std::string& failure) { smoke.ready_failure = failure; };
  // A caller on this computer connects once the bridge serves, before the page's web process starts.
  std::unique_ptr<testing::WsClient> early;
  std::vector<std::pair<pid_t, std::string>> children_then;
  o.on_bridge = [&](std::uint16_t port) {
    early = std::make_unique<testing::WsClient>(port);
    children_then = children();
  };
  std::vector<std::string> external;
  o.open_external = [&](const std::string& uri) { external.push_back(uri); };

  Shell shell(std::move(o));
  shell_ptr = &shell;
  EXPECT_EQ(shell.window().title(), "Wendle");
  shell.start();
  {
    QuitAfter guard;
    gtk_main();
    ASSERT_FALSE(guard.fired()) << "the page never reported; lines: " << [&] {
      // Requests may still be tracing.
      std::lock_guard<std::mutex> hold(smoke.lines_lock);
      return ::testing::PrintToString(smoke.lines);
    }();
  }
  EXPECT_EQ(smoke.ready_failure, "");
  EXPECT_EQ(smoke.shot_error, "");
  EXPECT_TRUE(std::filesystem::exists(shot));
  EXPECT_EQ(shell.window().size(), (std::pair<int, int>{1440, 900}));
  ASSERT_TRUE(smoke.results.has_value());
  const Json& r = *smoke.results;
  EXPECT_EQ(r["inShell"], true);
  EXPECT_EQ(r["protocol"], "tolvet:");
  EXPECT_EQ(r["inlineRan"], false) << "the content security policy must block inline script";
  EXPECT_EQ(r["rpcBad"]["err"].get<std::string>().rfind("bad request: ", 0), 0u) << r["rpcBad"];
  EXPECT_TRUE(r["rpcUnknown"]["err"].is_string()) << r["rpcUnknown"];
  EXPECT_EQ(r["rpcMissing"]["err"], missing_argument("rpc", "req"));
  EXPECT_TRUE(r["uiLog"].contains("ok") && r["uiLog"]["ok"].is_null()) << r["uiLog"];
  EXPECT_EQ(r["demo"]["ok"], "  build a mill ");
  EXPECT_EQ(r["notice"]["ok"]["id"], "fair");
  EXPECT_EQ(r["update"]["ok"], "0.2.9");
  EXPECT_TRUE(r["reveal"].contains("ok")) << r["reveal"];
  EXPECT_EQ(revealed, std::vector<std::filesystem::path>{shell.engine()->paths().settings});
  EXPECT_TRUE(r["unknown"]["err"].is_string());
  ASSERT_EQ(r["parallel"].size(), 3u);
  EXPECT_EQ(r["event"]["type"], "notice");
  EXPECT_EQ(r["event"]["text"], "from the engine");
  EXPECT_TRUE(r["fetchOutside"].contains("err")) << "connections leave only for the bridge";
  EXPECT_EQ(r["popup"], true) << "no second webview";
  EXPECT_EQ(external, (std::vector<std::string>{"https://example.org/popup", "https://example.org/link"}));
  EXPECT_EQ(shell.window().uri(), kHomeUrl) << "the link left for the browser, not this view";
  // The trace lines: the page's log and every request.
  auto has = [&](const std::string& l) { return std::find(smoke.lines.begin(), smoke.lines.end(), l) != smoke.lines.end(); };
  EXPECT_TRUE(has("[ui] hello from the page"));
  EXPECT_TRUE(has("[rpc] ? -> Err(\"" + r["rpcBad"]["err"].get<std::string>() + "\")"));
  std::size_t rpc_lines = 0;
  for (const auto& l : smoke.lines) rpc_lines += l.rfind("[rpc] ", 0) == 0;
  EXPECT_EQ(rpc_lines, 5u) << "one line per request that reached the engine";

  // The web process started after the early caller connected, and holds no socket of the bridge's
  // port: not the listening socket, not that connection.
  ASSERT_TRUE(early);
  for (const auto& [pid, name] : children_then) EXPECT_NE(name, "WebKitWebProces") << "started before the bridge";
  std::vector<pid_t> web;
  for (const auto& [pid, name] : children())
    if (name == "WebKitWebProces") web.push_back(pid);
  ASSERT_FALSE(web.empty()) << "no web process found";
  const std::string early_inode =
      testing::inode_of(shell.bridge_port(), testing::kTcpEstablished, early->local_port());
  ASSERT_NE(early_inode, "") << "the early connection is gone";
  const std::set<std::string> bridge_sockets = testing::inodes_on_port(shell.bridge_port());
  for (const auto& [pid, name] : children())
    EXPECT_EQ(testing::descriptors_holding(std::to_string(pid), bridge_sockets), std::vector<int>{})
        << name << " " << pid << " holds sockets of the bridge";
  // Nor any other descriptor of the program but the standard three (the HTTP client's sockets made
  // while the engine started among them).
  for (const auto& [pid, name] : children())
    EXPECT_EQ(program_files_held_by(pid, inherited), std::vector<std::string>{}) << name << " " << pid;

  // The window keeps its minimum size.
  shell.window().resize(800, 500);
  for (int i = 0; i < 50 && gtk_events_pending(); ++i) gtk_main_iteration();
  auto [w, h] = shell.window().size();
  EXPECT_GE(w, 1100);
  EXPECT_GE(h, 680);

  // A second start on the same data home runs no engine and opens the first one's interface through
  // its bridge, whose port "running.json" tells.
  std::string second_ready = "(not ready)";
  ShellOptions o2;
  o2.config.assets = testing::memory_assets({{"/index.html", kPage}});
  o2.engine.start_clock = false;
  o2.exit_on_failure = false;
  o2.on_ready = [&](const std::string& failure) {
    second_ready = failure;
    gtk_main_quit();
  };
  Shell second(std::move(o2));
  second.start();
  {
    QuitAfter guard;
    gtk_main();
  }
  EXPECT_EQ(second_ready, "");
  EXPECT_FALSE(second.engine().has_value());
  EXPECT_EQ(second.window().uri(), "http://127.0.0.1:" + std::to_string(shell.bridge_port()) + "/?client=1");

  // A page that is not the program's own (here a data: page, like the "already running" one) finds
  // no page-side object and gets no answer to a command.
  second.window().navigate(
      "data:text/html,<script>document.title = 'shell:' + typeof window.__TOLVET_SHELL__;"
      "window.webkit.messageHandlers.tolvet.postMessage(JSON.stringify({cmd:'demo_prompt',args:{}}))"
      ".then(function(v){document.title += ' answered'}, function(e){document.title += ' refused:' + e.message})"
      "</script>");
  guint poll = g_timeout_add(50, [](gpointer data) -> gboolean {
    auto* w = static_cast<Window*>(data);
    if (w->page_title().find(" refused") != std::string::npos || w->page_title().find(" answered") != std::string::npos)
      gtk_main_quit();
    return G_SOURCE_CONTINUE;
  }, &second.window());
  {
    QuitAfter guard;
    gtk_main();
  }
  g_source_remove(poll);
  EXPECT_EQ(second.window().page_title(), "shell:undefined refused:page commands are not available to this page");
  second.stop();
  shell.stop();
  // The bridge has ended the early connection while the web processes live: its caller sees the end.
  EXPECT_TRUE(early->ends_within(1000));
  for (pid_t pid : web) EXPECT_EQ(::kill(pid, 0), 0) << "web process " << pid << " ended";
}

}  // namespace
}  // namespace tolvet::app
