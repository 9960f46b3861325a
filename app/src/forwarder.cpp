#include "forwarder.hpp"

#include "store/chat_window.hpp"

namespace tolvet::app {

std::string forward_text(const EventChannel::Item& item) {
  if (const auto* e = std::get_if<Event>(&item)) {
    // A message the chat shows clipped goes to the page as the notice, never whole.
    const auto* chat = std::get_if<ev::Chat>(e);
    if (chat && db::shown_clipped(chat->items)) return event_text(ev::Session{chat->agent_id});
    return event_text(*e);
  }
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
