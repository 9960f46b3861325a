#pragma once

// The tunnel that connects the phone address to the bridge: the outside program "cloudflared" run
// as a supervised child with the tunnel token, restarted with a growing delay when it ends, and
// ended when the tunnel is stopped or the program quits.

#include "base/secret.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace tolvet::cloud {

// The process id of the tunnel child this process started, 0 when none runs. The tunnel task sets
// it; `kill_tunnel_now` takes it.
extern std::atomic<std::uint32_t> TUNNEL_PID;

// Takes the tunnel's process id (leaving 0) and, when there was one, sends it SIGTERM. Used when
// the whole program quits or restarts; failures are ignored, and a second call sends nothing.
void kill_tunnel_now();

// The first back-off delay, the longest, and how long a child must have run for the delay to
// start again from the first.
inline constexpr std::chrono::seconds kFirstDelay{2};
inline constexpr std::chrono::seconds kLongestDelay{60};
inline constexpr std::chrono::seconds kLongRun{60};

// What one tunnel task runs with.
struct TunnelSetup {
  Secret token;
  std::filesystem::path pid_file;  // written by cloudflared itself
  std::filesystem::path log_dir;   // "tunnel.log" is appended to in it
  // Finds cloudflared again before every start (it may have moved).
  std::function<std::optional<std::filesystem::path>()> find;
  // A steady clock, to tell how long a child ran.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  // Waits out one back-off delay; false when the stop came first.
  std::function<bool(std::chrono::seconds, std::stop_token)> wait = wait_for;
  // One line to standard error ("[tunnel] …").
  std::function<void(const std::string&)> say = say_to_stderr;

  static bool wait_for(std::chrono::seconds delay, std::stop_token stop);
  static void say_to_stderr(const std::string& line);
};

// The child's arguments: the program, "tunnel", "--no-autoupdate", "--pidfile", the pid file, "run".
std::vector<std::string> tunnel_command(const std::filesystem::path& program, const std::filesystem::path& pid_file);

// The child's environment: the allow-listed variables of this process (never its keys), then
// `TUNNEL_TOKEN` with the token.
std::vector<std::string> tunnel_environment(const Secret& token);

// The next back-off delay after one of `delay`.
std::chrono::seconds next_delay(std::chrono::seconds delay);

// Runs the tunnel task on the calling thread until the stop token fires (the child is then killed
// with its process group and reaped) or cloudflared cannot be found.
void run_tunnel(const TunnelSetup& setup, std::stop_token stop);

// The slot of the one tunnel task: starting replaces the running task, stopping ends it. The task
// runs on a thread of its own, which the slot joins when it is replaced, stopped or dropped.
class TunnelSlot {
 public:
  TunnelSlot() = default;
  ~TunnelSlot() { stop(); }
  TunnelSlot(const TunnelSlot&) = delete;
  TunnelSlot& operator=(const TunnelSlot&) = delete;

  void start(TunnelSetup setup);
  void stop();
  // Whether a task is in the slot (it may have ended on its own).
  bool occupied() const;

 private:
  mutable std::mutex mu_;
  std::jthread task_;
};

}  // namespace tolvet::cloud
