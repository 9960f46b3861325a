#pragma once

// The bridge: the local HTTP and WebSocket server that serves the web interface to browsers and
// phones and runs their requests against the engine.

#include "base/json.hpp"
#include "base/secret.hpp"
#include "bridge/held.hpp"
#include "engine/engine.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tolvet::bridge {

// One file of the web interface: its bytes, MIME type and content encoding ("br" or "").
struct Asset {
  std::string body;
  std::string mime;
  std::string encoding;
};
// The program's stored web interface: a request path ("/index.html") to its file, if any.
using AssetFn = std::function<std::optional<Asset>(std::string_view path)>;
// Where the web interface comes from: a folder on disk, or the program's stored files.
using Assets = std::variant<std::filesystem::path, AssetFn>;

// The monotonic clock the sign-in lockout, the stream throttle and the send deadline read.
using Monotonic = std::function<std::chrono::steady_clock::time_point()>;

// The waits of a connection; tests shorten them.
struct Timing {
  std::chrono::milliseconds deny_delay{1000};  // before a denied sign-in is answered
  std::chrono::milliseconds ping_every{25000};
  std::chrono::milliseconds stream_gap{500};   // "stream" events per agent and connection
  std::chrono::milliseconds sign_in{30000};    // from connecting to a remote caller's sign-in
  std::chrono::milliseconds stop_grace{3000};  // `stop` waits this long for running requests
  // A send to a caller that makes no headway this long cuts the caller off; each connection's send
  // is looked at every `send_watch`.
  std::chrono::milliseconds send_deadline{30000};
  std::chrono::milliseconds send_watch{1000};
};

// What remote callers may hold of the workers: quick workers running their requests at once, slow
// workers running their slow ones, and their slow requests waiting or running. 0: the default.
struct Part {
  std::size_t workers = 0;
  std::size_t slow_workers = 0;
  std::size_t slow_places = 0;
};

// What one caller may hold of the bridge; past a bound it gets a clear answer or is disconnected.
struct Limits {
  std::size_t in_flight = 64;             // requests of one connection not yet answered
  // What the bridge holds for those requests, together: each one's text from its first byte read,
  // while it waits, and its parsed form while it runs. 0: twice the caller's largest message and
  // 8 MiB more, so its largest message is held and parsed on its own.
  std::size_t request_bytes = 0;
  std::size_t running = 0;                // of those, run at once; 0: a quarter of the workers, at most four
  std::size_t message = 64u << 20;        // the largest message of a caller on this computer
  std::size_t remote_message = 40u << 20; // of any other caller: a 25 MB attachment in base64 fits
  // Answers waiting for a caller to read them, the one being sent included. The largest answer, a
  // 25 MB file in base64, fits. Events are not counted here: they are held once for everyone.
  std::size_t queued_bytes = 48u << 20;
  // The engine's events held for every connection together, each made once into the text all of
  // them send: a connection that falls further behind is sent one "reloaded" in their place, and
  // an event past a quarter of this goes out as a small notice the page follows with a request.
  std::size_t event_bytes = 64u << 20;
  std::size_t waiting = 256;              // connections not signed in (and not local) at once
  std::size_t connections = 0;            // connections at once; 0: the open-file limit less a reserve
  std::size_t local_places = 16;          // of those, kept for callers on this computer (at most half)
  std::size_t per_device = 8;             // connections of one signed-in phone (or of the passcode) at once
  std::size_t workers = 0;                // threads that run requests; 0: four per core
  std::size_t slow_workers = 0;           // threads that run the slow ones (dispatch::pace); 0: eight
  std::size_t slow_waiting = 64;          // slow requests waiting for those threads, every caller's together
  // One phone across its connections (or the passcode's callers together); 0: a quarter of the
  // workers, of the slow workers and of `slow_waiting`, at least one each.
  Part phone_share;
  // Every remote caller together, sign-ins being judged included; 0: half of each, at least one.
  // The rest are always left to callers on this computer.
  Part remote_share;
  std::size_t io_threads = 0;             // threads that read and write the sockets; 0: one per core, at most four
};

// What one connection's requests may hold together: `limits.request_bytes`, or when that is left
// open, twice the caller's largest message (one on this computer, or any other) and 8 MiB more.
std::size_t request_bytes_bound(const Limits& limits, bool local);

// The host to listen on: TOLVET_BIND when it is set (even to an empty text), else "127.0.0.1".
std::string default_bind();

struct Options {
  std::string bind = default_bind();
  std::uint16_t port = 7777;  // 0 picks a free port (tests)
  Assets assets;
  // A passcode remote callers may sign in with; none (or a blank one) turns passcode sign-in off.
  std::optional<Secret> passcode;
  Timing timing;
  Monotonic monotonic = [] { return std::chrono::steady_clock::now(); };
  Limits limits;
  // Runs before each piece of work is handed to a worker; tests make it throw to stand for a
  // process that cannot take more work.
  std::function<void()> before_work;
  // Runs on the worker right after a remote caller's sign-in was judged, before the connection
  // hears of it; tests revoke the phone there.
  std::function<void()> after_sign_in;
  // Runs where a request message is answered (on its worker, quick or slow, or on the network
  // thread for an answer ready at once), before its answer is queued; tests hold requests there.
  std::function<void(const Json& message)> before_answer;
};

// A running bridge. `start` binds, writes "running.json" into the data home and serves on threads
// of its own; it throws tolvet::Error when it cannot resolve the host, bind or write the file (the
// caller prints "phone bridge not started on port {port}: {error text}"). `stop` (also run by the
// destructor) closes every connection and joins; requests still running after `stop_grace` are
// left to end on their own, their answers dropped. Starting also has the process's allocator map
// every buffer of 1 MiB or more on its own, so what a burst of large messages held is given back
// (for the whole process: the window runs the bridge inside itself).
class Server {
 public:
  static std::unique_ptr<Server> start(Tolvet engine, Options options);
  ~Server();
  std::uint16_t port() const;
  // The bytes held for requests now, the most held at once, and the most one connection held.
  HeldFigures held() const;
  // The texts made of the engine's events so far: one per event, however many connections send it.
  std::uint64_t event_texts() const;
  void stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvet::bridge
