// The engine and the bridge for the web interface's end-to-end tests: opens the engine on the data
// home of TOLVET_HOME, serves the given web interface folder on loopback (on the given port, else a
// free one), prints "port N" and runs until its standard input closes. TOLVET_TEST_ZENITY names a
// stand-in for the file chooser program; TOLVET_TEST_GOOGLE_TOKEN_URL a stand-in of Google's token
// address for sign-ins.

#include "base/error.hpp"
#include "base/paths.hpp"
#include "bridge/server.hpp"
#include "connectors/service_calls.hpp"
#include "dispatch/hooks.hpp"
#include "engine/engine.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc != 2 && argc != 3) {
    std::fputs("usage: tolvet-ui-bridge UI_DIST_FOLDER [PORT]\n", stderr);
    return 2;
  }
  try {
    tolvet::EngineOptions engine_options;
    tolvet::dispatch::install_program_hooks(engine_options.hooks);
    if (const char* zenity = std::getenv("TOLVET_TEST_ZENITY"); zenity && *zenity) {
      engine_options.hooks.choose_file = [program = std::string(zenity)](tolvet::platform::FileChoice choice) {
        choice.zenity = program;
        return tolvet::platform::choose_file(choice);
      };
    }
    if (const char* token_url = std::getenv("TOLVET_TEST_GOOGLE_TOKEN_URL"); token_url && *token_url)
      tolvet::oauth::set_token_url("google", token_url);
    tolvet::Tolvet engine = tolvet::Tolvet::open(tolvet::Paths::resolve(), engine_options);
    tolvet::bridge::Options options;
    options.bind = "127.0.0.1";
    options.port = argc == 3 ? static_cast<std::uint16_t>(std::strtoul(argv[2], nullptr, 10)) : 0;
    options.assets = std::filesystem::path(argv[1]);
    auto server = tolvet::bridge::Server::start(engine, options);
    std::printf("port %u\n", static_cast<unsigned>(server->port()));
    std::fflush(stdout);
    char buf[256];
    while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
    }
    server->stop();
    engine.shutdown();
    return 0;
  } catch (const tolvet::Error& e) {
    std::fprintf(stderr, "tolvet-ui-bridge: %s\n", e.text().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tolvet-ui-bridge: %s\n", e.what());
  }
  return 1;
}
