// A stand-in for the coding-agent programs (claude, codex, gemini) in tests. Copied into a folder
// per test under those names, it reads "scenario.json" beside itself (the clean environment carries
// no test variables), writes "log.json" there (its name and pid, arguments, environment, folder,
// the MCP configuration it was given) and then plays the scenario's steps in order:
//   {"out": text}        a line on standard output
//   {"out_raw": text}    text on standard output, no line feed
//   {"err": text}        text on standard error
//   {"stdin": true}      reads standard input to its end into "stdin.txt"
//   {"mcp": method, "params": {...}, "save": name}
//                        POSTs a JSON-RPC request to the endpoint of its MCP configuration and
//                        writes {"status", "body"} to "{name}.json"
//   {"grandchild": true} starts a process of its own that waits forever; its pid in "grandchild.pid"
//   {"flood": bytes}     that many bytes of "x" on standard output, no line feed
//   {"hang": true}       waits forever
//   {"exit": code}       ends with that status
//   {"read_line": name}  reads one line of standard input into the file {name} (empty at its end)
//   {"put": name, "text": text}
//                        writes the file {name} beside itself
//   {"install_as": name} copies itself beside itself as {name} (a fake installer's work)
//   {"cat": name, "or": text}
//                        a line on standard output: the file {name} when it exists, else `text`
// With no steps left it ends with status 0. When the scenario's "by_arg" holds the program's first
// two arguments joined by a space ("auth status", "login status") or else its first argument
// ("login", "--help"), those steps are played instead, the log goes to "log-{key}.json" and one
// line is added to "runs-{key}.txt" for each run.
// The MCP endpoint comes from Claude Code's --mcp-config file, from Codex's "-c
// mcp_servers.wendle.url=..." with the token in WENDLE_MCP_TOKEN, or from Gemini CLI's
// ".gemini/settings.json" in the working folder.
#include "mcp_client.hpp"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

extern char** environ;

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Writes beside the program through a temporary name, so a reader never sees half a file.
void publish(const fs::path& p, const std::string& text) {
  fs::path tmp = p;
  tmp += ".part";
  put(tmp, text);
  fs::rename(tmp, p);
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const fs::path self = fs::absolute(argv[0]);
  const fs::path dir = self.parent_path();
  Json scenario = Json::parse(slurp(dir / "scenario.json"), nullptr, false);
  if (scenario.is_discarded()) scenario = Json::object();

  std::string by_arg;
  Json steps = scenario.value("steps", Json::array());
  const bool keyed = argc > 1 && scenario.contains("by_arg");
  const std::string two = argc > 2 ? std::string(argv[1]) + " " + argv[2] : std::string();
  if (keyed && !two.empty() && scenario["by_arg"].contains(two))
    by_arg = two;
  else if (keyed && scenario["by_arg"].contains(argv[1]))
    by_arg = argv[1];
  if (!by_arg.empty()) {
    steps = scenario["by_arg"][by_arg];
    std::ofstream runs(dir / ("runs-" + by_arg + ".txt"), std::ios::app);
    runs << ::getpid() << "\n";
  }

  Json log;
  log["name"] = self.filename().string();
  log["pid"] = ::getpid();
  log["argv"] = Json::array();
  for (int i = 1; i < argc; ++i) log["argv"].push_back(argv[i]);
  log["env"] = Json::object();
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    log["env"][entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
  }
  log["cwd"] = fs::current_path().string();
  fs::path config_path;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--mcp-config") config_path = argv[i + 1];
  Json config;
  if (!config_path.empty()) {
    log["config_path"] = config_path.string();
    log["config"] = slurp(config_path);
    struct stat st {};
    if (::stat(config_path.c_str(), &st) == 0) log["config_mode"] = st.st_mode & 0777;
    config = Json::parse(slurp(config_path), nullptr, false);
  }
  // Codex: the endpoint's address in an override, the token in the environment.
  std::string mcp_url, mcp_auth;
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i + 1];
    const std::string key = "mcp_servers.wendle.url=";
    if (std::string(argv[i]) == "-c" && a.starts_with(key)) {
      Json url = Json::parse(a.substr(key.size()), nullptr, false);
      if (url.is_string()) mcp_url = url.get<std::string>();
      if (const char* t = std::getenv("WENDLE_MCP_TOKEN")) mcp_auth = std::string("Bearer ") + t;
    }
  }
  // Gemini CLI: its settings document in the working folder.
  const fs::path gemini_settings = fs::current_path() / ".gemini" / "settings.json";
  if (fs::exists(gemini_settings)) {
    log["gemini_settings"] = slurp(gemini_settings);
    struct stat st {};
    if (::stat(gemini_settings.c_str(), &st) == 0) log["gemini_settings_mode"] = st.st_mode & 0777;
    Json settings = Json::parse(slurp(gemini_settings), nullptr, false);
    if (settings.is_object() && settings.contains("mcpServers")) {
      const Json& w = settings["mcpServers"]["wendle"];
      mcp_url = w.value("httpUrl", "");
      mcp_auth = w.contains("headers") ? w["headers"].value("Authorization", "") : "";
    }
  }
  if (config.is_object()) {
    Json server = config["mcpServers"]["tolvet"];
    mcp_url = server.value("url", "");
    mcp_auth = server.contains("headers") ? server["headers"].value("Authorization", "") : "";
  }
  publish(dir / (by_arg.empty() ? std::string("log.json") : "log-" + by_arg + ".json"), log.dump());

  for (const auto& step : steps) {
    if (step.contains("out")) {
      write_all(1, step["out"].get<std::string>() + "\n");
    } else if (step.contains("out_raw")) {
      write_all(1, step["out_raw"].get<std::string>());
    } else if (step.contains("err")) {
      write_all(2, step["err"].get<std::string>());
    } else if (step.contains("stdin")) {
      std::stringstream all;
      all << std::cin.rdbuf();
      publish(dir / "stdin.txt", all.str());
    } else if (step.contains("mcp")) {
      const std::string& url = mcp_url;
      const std::string& auth = mcp_auth;
      auto colon = url.rfind(':');
      auto port = static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
      Json body{{"jsonrpc", "2.0"}, {"id", step.value("id", Json(1))}, {"method", step["mcp"]}};
      if (step.contains("params")) body["params"] = step["params"];
      auto reply = tolvet::testing::local_request(
          port, "POST", "/mcp", {"Content-Type: application/json", "Authorization: " + auth}, body.dump());
      publish(dir / (step.value("save", std::string("mcp")) + ".json"),
              Json{{"status", reply.status}, {"body", reply.body}, {"error", reply.error}}.dump());
    } else if (step.contains("grandchild")) {
      pid_t pid = ::fork();
      if (pid == 0) {
        for (;;) ::pause();
      }
      publish(dir / "grandchild.pid", std::to_string(pid));
    } else if (step.contains("flood")) {
      std::string chunk(65536, 'x');
      long long left = step["flood"].get<long long>();
      while (left > 0) {
        std::size_t n = static_cast<std::size_t>(std::min<long long>(left, static_cast<long long>(chunk.size())));
        write_all(1, chunk.substr(0, n));
        left -= static_cast<long long>(n);
      }
    } else if (step.contains("hang")) {
      for (;;) ::pause();
    } else if (step.contains("read_line")) {
      std::string line;
      std::getline(std::cin, line);
      publish(dir / step["read_line"].get<std::string>(), line);
    } else if (step.contains("put")) {
      publish(dir / step["put"].get<std::string>(), step.value("text", std::string()));
    } else if (step.contains("install_as")) {
      fs::path tmp = dir / (step["install_as"].get<std::string>() + ".part");
      fs::copy_file(self, tmp, fs::copy_options::overwrite_existing);
      fs::rename(tmp, dir / step["install_as"].get<std::string>());
    } else if (step.contains("cat")) {
      const fs::path file = dir / step["cat"].get<std::string>();
      write_all(1, (fs::exists(file) ? slurp(file) : step.value("or", std::string())) + "\n");
    } else if (step.contains("exit")) {
      return step["exit"].get<int>();
    }
  }
  return 0;
}
