// tolvet-app: the desktop program. Opens the window "Wendle", then runs the village in this
// process, or shows the one another process already runs.

#include "base/open_files.hpp"
#include "desktop/data_home.hpp"
#include "served/folder.hpp"
#include "config.hpp"
#include "shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

struct ConfigJob {
  std::optional<tolvet::app::AppConfig> config;
  std::string error;
};

void* build_config_thread(void* data) {
  auto* job = static_cast<ConfigJob*>(data);
  try {
    job->config = tolvet::app::build_config();
  } catch (const std::exception& e) {
    job->error = e.what();
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread starts: every part of the program then finds one data home.
  tolvet::platform::settle_data_home();
  tolvet::raise_open_file_limit();
  std::vector<std::string> args(argv, argv + argc);

  // The configuration is built once, on a thread with a large stack, before the window opens.
  ConfigJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  if (pthread_create(&thread, &attr, build_config_thread, &job) != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    return 101;
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!job.config) {
    std::fprintf(stderr, "the application configuration could not be built: %s\n", job.error.c_str());
    return 101;
  }

  if (!gtk_init_check(&argc, &argv)) {
    std::fputs("Wendle could not open its window: no display (run it under xvfb-run where there is none)\n", stderr);
    return 1;
  }

  tolvet::app::ShellOptions options;
  options.config = std::move(*job.config);
  // The shell lives until the process ends: request tasks still finishing may use it.
  auto* shell = new tolvet::app::Shell(std::move(options));
  shell->start();
  // Ctrl+C and SIGTERM close the window as its own close does, so that the program ends as it should.
  for (const int sig : {SIGINT, SIGTERM})
    g_unix_signal_add(sig, [](gpointer) -> gboolean {
      gtk_main_quit();
      return G_SOURCE_CONTINUE;
    }, nullptr);
  const bool restart = shell->run();
  shell->stop();
  // The served folders' mounts go before the program does: none is left to the next start.
  tolvet::platform::end_served();
  if (restart) tolvet::app::restart_program(args);
  std::fflush(nullptr);
  // Threads of libraries that are still winding down must not run into the exit's destructors.
  _exit(restart ? 1 : 0);
}
