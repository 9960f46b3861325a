/*
 * Builds the JSON status document for the desktop widget and answers the HTTP request for it. A
 * request passes the local-caller check first, then the engine's snapshot and budget are read, and
 * a separate step shapes them into the document without touching the engine. Lookups in the
 * snapshot go through one helper that yields null for whatever is missing, so an incomplete
 * snapshot gives nulls, zeros or empty lists instead of a failure. Nothing is kept between
 * requests.
 */
#include "bridge/widget.hpp"

#include "bridge/local.hpp"
#include "dispatch/rpc.hpp"
#include "pricing/model.hpp"

#include <cmath>
#include <ctime>
#include <fmt/format.h>

namespace tolvet::bridge {

namespace {

// A member of an object, null when it is missing (or the value is no object).
Json member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? Json(nullptr) : *it;
}

// A figure as written: null when it is not a finite number.
Json figure(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

bool at_work(const Json& state) {
  return state.is_string() && (state.get<std::string>() == "working" || state.get<std::string>() == "thinking");
}

}  // namespace

std::string utc_rfc3339(clock::Time at) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  std::int64_t secs = ns / 1000000000;
  std::int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so an instant before 1970 leaves a negative fraction.
  // Borrowing a second keeps it in range: -1 ns becomes second -1 with 999999999 ns, written
  // 1969-12-31T23:59:59.999999999.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                                utc.tm_hour, utc.tm_min, utc.tm_sec);
  if (frac != 0) {
    // The shortest exact form wins: 250000000 ns gives ".250", 1000 ns gives ".000001", and 1500
    // ns needs all nine digits, ".000001500".
    if (frac % 1000000 == 0)
      out += fmt::format(".{:03}", frac / 1000000);
    else if (frac % 1000 == 0)
      out += fmt::format(".{:06}", frac / 1000);
    else
      out += fmt::format(".{:09}", frac);
  }
  return out + "+00:00";
}

Json widget_document(const Json& snapshot, double spent, double budget, clock::Time at) {
  const Json current = member(snapshot, "current_tolvet");

  // This name stays when no entry matches the current id; a matching entry without a name makes it
  // null instead.
  Json village = "Wendle";
  if (const Json tolvets = member(snapshot, "tolvets"); tolvets.is_array()) {
    for (const auto& t : tolvets) {
      if (member(t, "id") == current) {
        village = member(t, "name");
        break;
      }
    }
  }

  Json agents = Json::array();
  std::uint64_t working = 0;
  if (const Json all = member(snapshot, "agents"); all.is_array()) {
    for (const auto& a : all) {
      // Two nulls compare equal, so without a current id the agents that carry no "tolvet_id" are
      // the ones listed.
      if (member(a, "tolvet_id") != current) continue;
      Json entry = {{"activity", member(a, "activity")},
                    {"mayor", member(a, "is_mayor")},
                    {"slug", member(a, "slug")},
                    {"state", member(a, "state")}};
      if (at_work(entry["state"])) ++working;
      agents.push_back(std::move(entry));
    }
  }

  std::uint64_t petitions = 0;
  Json first = nullptr;
  if (const Json open = member(snapshot, "petitions"); open.is_array()) {
    // Counted across the whole snapshot, not narrowed to the current settlement as the agents are.
    petitions = open.size();
    if (!open.empty()) {
      // Read only after the empty check, since there is no element 0 otherwise; an "ask" that is
      // not a string becomes empty text.
      const Json ask = member(open[0], "ask");
      first = {{"agent", member(open[0], "agent")},
               {"ask", model::clip(ask.is_string() ? ask.get<std::string>() : std::string(), kWidgetAskMax)},
               {"kind", member(open[0], "kind")}};
    }
  }

  // IEEE maximum: a difference that is not a number leaves 0.
  const double left = std::fmax(budget - spent, 0.0);
  return Json{{"agents", std::move(agents)}, {"at", utc_rfc3339(at)},   {"budget", figure(budget)},
              {"first_petition", std::move(first)}, {"left", figure(left)}, {"petitions", petitions},
              {"spent", figure(spent)},            {"village", std::move(village)}, {"working", working}};
}

Json widget_status(Tolvet t) {
  const Json snapshot = dispatch::rpc_json(t, Json{{"op", "snapshot"}});
  // Read after the snapshot in a step of its own, so spending in between can show here but not
  // there.
  const auto [spent, budget] = t.budget_now();
  return widget_document(snapshot, spent, budget, clock::now());
}

Reply widget(Tolvet t, const boost::asio::ip::address& peer, const boost::beast::http::fields& headers,
             std::uint16_t port) {
  // Checked before the engine is asked, so other callers cost no snapshot.
  if (!is_local(peer, headers, port)) return Reply{404, {}, {}};
  try {
    Json doc = widget_status(std::move(t));
    return Reply{200, {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}}, json::dump(doc)};
  } catch (const std::exception& e) {
    return Reply{500, {{"Content-Type", "text/plain; charset=utf-8"}}, error_text(e)};
  }
}

}  // namespace tolvet::bridge
