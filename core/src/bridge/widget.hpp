#pragma once

// "/widget.json": the status document the desktop widget reads: today's budget, who is at work in
// the current settlement and what waits for the human. Built afresh from the interface snapshot
// for every request, answered only to callers on this computer.

#include "base/clock.hpp"
#include "base/json.hpp"
#include "bridge/assets.hpp"
#include "engine/engine.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/fields.hpp>

#include <cstdint>
#include <string>

namespace tolvet::bridge {

inline constexpr std::size_t kWidgetAskMax = 120;

// An instant in UTC as RFC 3339 with "+00:00", its fraction of a second written with 3, 6 or 9
// digits as needed (none when it is zero).
std::string utc_rfc3339(clock::Time at);

// The document from a snapshot (as the "snapshot" request answers it), the day's spending and
// budget, and the time of the answer: {"agents", "at", "budget", "first_petition", "left",
// "petitions", "spent", "village", "working"}. Members the snapshot lacks never fail it.
Json widget_document(const Json& snapshot, double spent, double budget, clock::Time at);

// The document for the engine as it is now; fails with the snapshot's error text.
Json widget_status(Tolvet t);

// The answer of GET /widget.json: 404 with an empty body unless the caller is on this computer
// talking to the bridge directly, 500 with the error text when the snapshot fails, else the
// document, never to be stored.
Reply widget(Tolvet t, const boost::asio::ip::address& peer, const boost::beast::http::fields& headers,
             std::uint16_t port);

}  // namespace tolvet::bridge
