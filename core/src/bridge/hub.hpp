#pragma once

// What the bridge's network side shares: the connections' contexts and the state every connection
// reads, the lobby registration of one connection, posting onto a connection's thread from any
// thread, and handing work to a worker that the connection's thread awaits.

#include "bridge/fanout.hpp"
#include "bridge/lobby.hpp"
#include "bridge/held.hpp"
#include "bridge/server.hpp"
#include "bridge/shares.hpp"
#include "bridge/state.hpp"
#include "bridge/workers.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

namespace tolvet::bridge {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

inline constexpr std::string_view kTooMany = "too many requests at once; try again";
inline constexpr std::string_view kCannotStart = "couldn't start this request: ";

// Posts onto a connection's I/O thread from any thread until the bridge has stopped; later posts
// are dropped, so work that outlives the bridge never touches its contexts.
class Loop {
 public:
  void post(const asio::any_io_executor& on, std::function<void()> f) {
    std::shared_lock lock(mu_);
    if (open_) asio::post(on, std::move(f));
  }
  void close() {
    std::unique_lock lock(mu_);
    open_ = false;
  }

 private:
  std::shared_mutex mu_;
  bool open_ = true;
};

// State every connection shares. `acceptor`, `backoff`, `stopping` and `next` belong to the first
// context's thread; `bridge` is read-only once serving; `loop`, `workers` and `lobby` are safe
// from any thread.
struct Hub {
  Hub(std::vector<asio::any_io_executor> contexts, Tolvet engine, const Limits& limits, std::size_t connections)
      : contexts(std::move(contexts)),
        acceptor(this->contexts.front()),
        backoff(this->contexts.front()),
        bridge(std::make_shared<Bridge>(std::move(engine))),
        limits(limits),
        loop(std::make_shared<Loop>()),
        lobby(Lobby::Places{limits.waiting, connections, std::min(limits.local_places, connections / 2),
                            limits.per_device}) {}

  // Hands `job` to a worker, or through `lane` when it names one; throws when it cannot.
  void start_work(std::function<void()> job, const std::shared_ptr<Lane>& lane = nullptr) {
    if (before_work) before_work();
    if (lane)
      lane->run([job = std::move(job)](Lane::Place) { job(); });
    else
      workers->run(std::move(job));
  }

  // The context for the next connection, in turn.
  const asio::any_io_executor& next_context() { return contexts[next++ % contexts.size()]; }

  std::vector<asio::any_io_executor> contexts;
  std::size_t next = 0;
  tcp::acceptor acceptor;
  asio::steady_timer backoff;  // between failed accepts
  std::shared_ptr<Bridge> bridge;
  Limits limits;
  std::function<void()> before_work;
  std::function<void()> after_sign_in;
  std::function<void(const Json&)> before_answer;
  std::shared_ptr<Loop> loop;
  std::shared_ptr<Workers> workers;
  // The engine's events, each made once into the text every connection sends.
  std::shared_ptr<Fanout> fanout;
  std::shared_ptr<Workers> slow_workers;  // the requests that wait on the world (dispatch::pace)
  std::unique_ptr<Shares> shares;         // each caller's part of both
  // Every connection's bytes held for requests; memory is given back after a burst (made with
  // the workers, which do that).
  std::shared_ptr<HeldTotals> held;
  std::size_t running = 1;                // requests of one connection run at once
  Lobby lobby;
  bool stopping = false;
};

// Keeps a connection in the lobby while it lives, so it can be made to give way and `stop` can
// close it. The lobby is told to close it from other threads: its closer runs on the connection's
// own thread, and only while the registration lives. Made, changed and ended on that thread.
class Registration {
 public:
  Registration(Hub& hub, asio::any_io_executor on, std::function<void()> close);
  ~Registration();
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  void set_closer(std::function<void()> close) { door_->close = std::move(close); }
  // The caller is on this computer: it never gives way.
  void settle_local() {
    door_->kept = true;
    hub_.lobby.settle_local(id_);
  }
  // A remote caller sent its sign-in: it does not give way while it is judged. False when every
  // place of remote callers is held.
  bool hold() { return door_->kept = hub_.lobby.hold(id_); }
  // Its sign-in was denied: it may give way again.
  void release() {
    door_->kept = false;
    hub_.lobby.release(id_);
  }
  void signed_in(std::int64_t who) { hub_.lobby.signed_in(id_, who); }

 private:
  struct Door {
    std::function<void()> close;  // none once the connection has ended
    bool kept = false;            // local, or held by its sign-in: a call to give way is moot
  };
  Hub& hub_;
  std::shared_ptr<Door> door_;
  std::uint64_t id_ = 0;
};

// Prints what ended a task of the network side, if anything did.
void log_failure(std::exception_ptr e);

// Work handed to a worker that the connection's thread awaits. The worker fills `result` or
// `failure`, then posts `done` onto that thread; closing the connection cancels the wait.
template <class T>
struct Handoff {
  explicit Handoff(asio::any_io_executor ex) : on(ex), timer(std::move(ex)) {}
  void cancel() {
    cancelled = true;
    timer.cancel();
  }
  const asio::any_io_executor on;
  asio::steady_timer timer;
  std::optional<T> result;
  std::exception_ptr failure;
  bool done = false;
  bool cancelled = false;
};

// Runs `work` on a worker and resumes with its result, so the I/O thread never waits on the
// engine; none when the wait was cancelled. Throws when the work cannot be started, or what the
// work threw.
template <class T>
asio::awaitable<std::optional<T>> on_worker(Hub& hub, std::shared_ptr<Handoff<T>> h, std::function<T()> work,
                                            std::shared_ptr<Lane> lane = nullptr) {
  hub.start_work([h, work = std::move(work), loop = hub.loop] {
    try {
      h->result = work();
    } catch (...) {
      h->failure = std::current_exception();
    }
    loop->post(h->on, [h] {
      h->done = true;
      h->timer.cancel();
    });
  }, lane);
  while (!h->done && !h->cancelled) {
    h->timer.expires_at(asio::steady_timer::time_point::max());
    co_await h->timer.async_wait(kTuple);
  }
  if (!h->done) co_return std::nullopt;
  if (h->failure) std::rethrow_exception(h->failure);
  co_return std::move(h->result);
}

}  // namespace tolvet::bridge
