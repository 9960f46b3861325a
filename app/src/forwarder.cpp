#include "forwarder.hpp"

namespace tolvet::app {

std::string forward_text(const EventChannel::Item& item) {
  if (const auto* e = std::get_if<Event>(&item)) return event_text(*e);
  return kReloaded;
}

void forward_events(EventChannel::Receiver receiver, std::stop_token stop,
                    const std::function<void(const std::string& payload)>& send) {
  while (!stop.stop_requested()) {
    auto item = receiver.recv(stop);
    if (!item) return;
    try {
      send(forward_text(*item));
    } catch (const std::exception&) {
      // A page that cannot take an event misses it; the next "reloaded" or snapshot catches up.
    }
  }
}

}  // namespace tolvet::app
