#pragma once

// The engine's events as every connection sends them: each made into its text once, that text
// shared by every connection (never copied for one), and held once for all of them in a window
// bounded in number and in bytes. Each connection reads the window at its own pace; one that falls
// behind what the window holds is sent one "reloaded" in place of what it missed, and the window
// keeps nothing that every connection has read. An event whose text would take more than a
// quarter of the window's bytes goes out as a small notice the page follows with a request of its
// own: a "chat" as a "session" of its agent (the page reads that chat again), any other as
// "reloaded". So what one caller's messages make the bridge hold for everyone is the window, once,
// and no single message takes more than a quarter of it.

#include "engine/engine.hpp"
#include "engine/events.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

namespace tolvet::bridge {

class Fanout {
  struct State;

 public:
  struct Bounds {
    std::size_t events = 4096;    // held at once
    std::size_t bytes = 64u << 20; // their texts together
  };

  // One event as made: its whole frame {"event": ...}, shared by every connection that sends it.
  struct Made {
    std::shared_ptr<const std::string> text;
    std::optional<std::int64_t> stream_of;  // a "stream" event's agent: each connection throttles those
  };

  class Reader;

  explicit Fanout(Bounds bounds);

  // Makes the item's text, once, and holds it for every reader; a notice that events were lost
  // becomes one "reloaded". Nothing is made while no one reads. Readers waiting for an event are
  // woken, and a change to the devices (or lost events, which may have held one) alerts every
  // reader at once, whatever it has still to read. Called from one thread at a time.
  void publish(const std::variant<Event, EventChannel::Lagged>& item);

  // Takes the engine's events from now on, for the relay to publish: called before any reader can
  // join, so that none misses an event sent after it joined while the relay's thread starts.
  void attach(const Tolvet& engine);
  // Publishes the engine's events as they come (from `attach`, which it calls if nothing did),
  // until `stop`, on the calling thread (one of its own). While it runs, a reader that joins has every event sent before it published first (on
  // the joining thread, if the relay has not yet), so it reads exactly those sent after, as a
  // receiver of the engine's own would.
  void relay(const Tolvet& engine, std::stop_token stop);

  // A reader of the events published from now on (with a relay running: of those the engine sends
  // from now on). `wake` runs when an event comes for a reader that found none; `alert` when the
  // devices changed. Both run on the publishing thread, outside the window's lock: they must be
  // quick and must not wait.
  std::unique_ptr<Reader> join(std::function<void()> wake, std::function<void()> alert);

  // Texts made so far, one per event published while someone read.
  std::uint64_t made() const;
  // The bytes of the texts the window holds now.
  std::size_t bytes() const;

  class Reader {
   public:
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;
    // The next event, or one "reloaded" in place of those it fell too far behind to read; none
    // when it has read everything (its `wake` then runs at the next event).
    std::shared_ptr<const Made> next();

    struct Place;  // where it reads

   private:
    friend class Fanout;
    Reader(std::shared_ptr<Fanout::State> state, std::shared_ptr<Place> place);
    std::shared_ptr<Fanout::State> state_;
    std::shared_ptr<Place> place_;
  };

 private:
  void take_sent();  // publishes what the relay's receiver holds
  std::shared_ptr<State> state_;
};

}  // namespace tolvet::bridge
