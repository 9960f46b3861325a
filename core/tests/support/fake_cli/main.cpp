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
// With no steps left it ends with status 0.
#include "mcp_client.hpp"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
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
  publish(dir / "log.json", log.dump());

  for (const auto& step : scenario.value("steps", Json::array())) {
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
      Json server = config.is_object() ? config["mcpServers"]["tolvet"] : Json();
      std::string url = server.value("url", "");
      std::string auth = server.contains("headers") ? server["headers"].value("Authorization", "") : "";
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
    } else if (step.contains("exit")) {
      return step["exit"].get<int>();
    }
  }
  return 0;
}
