#pragma once

// The event forwarder: every engine event goes to the page as the shell event "tolvet"; when the
// receiver fell behind and lost events, one {"type":"reloaded"} goes in their place.

#include "engine/events.hpp"

#include <functional>
#include <stop_token>
#include <string>

namespace tolvet::app {

inline constexpr const char* kPageEvent = "tolvet";
inline constexpr const char* kReloaded = R"({"type":"reloaded"})";

// The page's text of one item of the subscription.
std::string forward_text(const EventChannel::Item& item);

// Forwards items until `stop` is requested. `send` gets each payload; its failures are ignored.
void forward_events(EventChannel::Receiver receiver, std::stop_token stop,
                    const std::function<void(const std::string& payload)>& send);

}  // namespace tolvet::app
