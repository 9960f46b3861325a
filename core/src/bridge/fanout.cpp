#include "bridge/fanout.hpp"

#include "base/json.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace tolvet::bridge {

namespace {

std::string frame_of(const Event& e) { return json::dump(Json{{"event", event_json(e)}}); }

// Sent in place of events a reader missed, and of a long event that has no notice of its own.
const std::shared_ptr<const Fanout::Made>& reloaded() {
  static const auto made = std::make_shared<const Fanout::Made>(
      Fanout::Made{std::make_shared<const std::string>(frame_of(ev::Reloaded{})), std::nullopt});
  return made;
}

}  // namespace

struct Fanout::Reader::Place {
  std::uint64_t pos = 0;  // the next event it reads
  std::multiset<std::uint64_t>::iterator at;
  bool waiting = false;
  std::function<void()> wake;
  std::function<void()> alert;
};

struct Fanout::State {
  explicit State(Bounds b) : bounds(b) {}

  struct Entry {
    std::uint64_t seq;
    std::shared_ptr<const Made> made;
  };

  Bounds bounds;
  std::mutex mu;
  std::condition_variable_any due;  // the relay waits here for events
  bool sent = false;                // the engine sent events the relay has not taken yet
  // Held while the engine's events are taken and published, by the relay or by a reader joining.
  // Taken before `mu`, never after.
  std::mutex taking;
  std::optional<EventChannel::Receiver> rx;  // the relay's, from `attach` until it ends
  EventChannel::Watch watch;                 // tells the relay that the engine sent events
  std::deque<Entry> window;
  std::uint64_t next = 0;  // the number of the next event published
  std::size_t bytes = 0;
  std::map<Reader::Place*, std::shared_ptr<Reader::Place>> readers;
  std::multiset<std::uint64_t> positions;  // of every reader
  std::atomic<std::uint64_t> made{0};

  std::uint64_t first() const { return window.empty() ? next : window.front().seq; }

  void drop_front() {
    bytes -= window.front().made->text->size();
    window.pop_front();
  }

  // Lets go of what every reader has read.
  void trim() {
    const std::uint64_t slowest = positions.empty() ? next : *positions.begin();
    while (!window.empty() && window.front().seq < slowest) drop_front();
  }

  void let_in(const std::shared_ptr<Reader::Place>& p) {
    p->pos = next;
    p->at = positions.insert(next);
    readers.emplace(p.get(), p);
  }

  void move(Reader::Place& p, std::uint64_t to) {
    positions.erase(p.at);
    p.pos = to;
    p.at = positions.insert(to);
    trim();
  }
};

Fanout::Fanout(Bounds bounds) : state_(std::make_shared<State>(bounds)) {}

void Fanout::publish(const std::variant<Event, EventChannel::Lagged>& item) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->readers.empty()) return;
  }
  const Event* event = std::get_if<Event>(&item);
  const bool devices = !event || std::holds_alternative<ev::Devices>(*event);
  std::shared_ptr<const Made> made = reloaded();
  if (event) {
    const auto* chat = std::get_if<ev::Chat>(event);
    // A message the chat shows clipped came from the engine as the notice already; a chat event
    // whose text is long all the same goes out as that notice too.
    std::string text = frame_of(*event);
    state_->made.fetch_add(1);
    const std::size_t most = state_->bounds.bytes / 4;
    if (text.size() > most && chat) text = frame_of(ev::Session{chat->agent_id});
    if (text.size() <= most) {
      std::optional<std::int64_t> stream_of;
      if (const auto* s = std::get_if<ev::Stream>(event)) stream_of = s->agent_id;
      made = std::make_shared<const Made>(Made{std::make_shared<const std::string>(std::move(text)), stream_of});
    }
  }

  std::vector<std::function<void()>> calls;
  {
    std::lock_guard lock(state_->mu);
    if (state_->readers.empty()) return;
    state_->window.push_back({state_->next++, made});
    state_->bytes += made->text->size();
    while (state_->window.size() > 1 &&
           (state_->window.size() > state_->bounds.events || state_->bytes > state_->bounds.bytes))
      state_->drop_front();
    for (auto& [key, place] : state_->readers) {
      if (place->waiting) {
        place->waiting = false;
        calls.push_back(place->wake);
      }
      if (devices && place->alert) calls.push_back(place->alert);
    }
  }
  for (auto& call : calls) call();
}

void Fanout::take_sent() {
  while (auto item = state_->rx->try_recv()) {
    try {
      publish(*item);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[bridge] event not sent: %s\n", e.what());
    }
  }
}

void Fanout::attach(const Tolvet& engine) {
  std::lock_guard taking(state_->taking);
  if (state_->rx) return;
  state_->watch = engine.watch_events([weak = std::weak_ptr<State>(state_)] {
    const std::shared_ptr<State> s = weak.lock();
    if (!s) return;
    {
      std::lock_guard lock(s->mu);
      s->sent = true;
    }
    s->due.notify_one();
  });
  state_->rx.emplace(engine.subscribe());
}

void Fanout::relay(const Tolvet& engine, std::stop_token stop) {
  attach(engine);
  for (;;) {
    {
      std::unique_lock lock(state_->mu);
      if (!state_->due.wait(lock, stop, [&] { return state_->sent; })) break;
      state_->sent = false;
    }
    std::lock_guard taking(state_->taking);
    take_sent();
  }
  std::lock_guard taking(state_->taking);
  state_->watch = EventChannel::Watch();
  state_->rx.reset();
}

std::unique_ptr<Fanout::Reader> Fanout::join(std::function<void()> wake, std::function<void()> alert) {
  auto place = std::make_shared<Reader::Place>();
  place->wake = std::move(wake);
  place->alert = std::move(alert);
  // Every event sent before it joined is published first, so it reads exactly those sent after.
  std::lock_guard taking(state_->taking);
  if (state_->rx) take_sent();
  std::lock_guard lock(state_->mu);
  state_->let_in(place);
  return std::unique_ptr<Reader>(new Reader(state_, std::move(place)));
}

std::uint64_t Fanout::made() const { return state_->made.load(); }

std::size_t Fanout::bytes() const {
  std::lock_guard lock(state_->mu);
  return state_->bytes;
}

Fanout::Reader::Reader(std::shared_ptr<Fanout::State> state, std::shared_ptr<Place> place)
    : state_(std::move(state)), place_(std::move(place)) {}

Fanout::Reader::~Reader() {
  std::shared_ptr<Place> gone;  // its functions are let go outside the lock
  std::lock_guard lock(state_->mu);
  state_->positions.erase(place_->at);
  if (auto it = state_->readers.find(place_.get()); it != state_->readers.end()) {
    gone = std::move(it->second);
    state_->readers.erase(it);
  }
  state_->trim();
}

std::shared_ptr<const Fanout::Made> Fanout::Reader::next() {
  std::lock_guard lock(state_->mu);
  State& s = *state_;
  Place& p = *place_;
  if (p.pos < s.first()) {
    s.move(p, s.first());
    return reloaded();
  }
  if (p.pos < s.next) {
    std::shared_ptr<const Made> made = s.window[p.pos - s.first()].made;
    s.move(p, p.pos + 1);
    return made;
  }
  p.waiting = true;
  return nullptr;
}

}  // namespace tolvet::bridge
