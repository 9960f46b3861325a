#pragma once

// Calls to the maker's cloud service for friends, trade and visits: one JSON request under the
// "/v1/" routes with this computer's secret as a bearer token, and the checks every route built
// from a friend id passes first.

#include "base/error.hpp"
#include "base/json.hpp"
#include "engine/engine.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvet::friends {

inline constexpr std::chrono::seconds kCallTimeout{20};

// One service call: joins the service first when this computer has no secret yet, sends `body` as
// JSON (null included) to the base address without trailing "/" followed by `path`, and answers
// the reply's JSON (null when the body is not JSON). A reply outside 2xx fails with its "error"
// text, else "the Wendle service refused"; a call that cannot be made fails with "couldn't reach
// the Wendle service" and the client's reason.
Json call(Tolvet t, std::string_view method, std::string_view path, const Json& body);

// What the service answered a call, whatever its status.
struct Reply {
  long status = 0;
  Json body;  // null when the body is not JSON
  bool ok() const { return status >= 200 && status <= 299; }
  // A 4xx status: the service looked at the request and turned it down, so it did nothing.
  bool turned_down() const { return status >= 400 && status <= 499; }
  // Outside 2xx: the reply's "error" text, else "the Wendle service refused".
  Error refusal() const;
};
// The call of `call` that answers any status: fails only when no answer came (the call could not
// be made, broke off or ran out of time), with the same error as `call`.
Reply exchange(Tolvet t, std::string_view method, std::string_view path, const Json& body);

// Whether a friend id may go into a route: not empty, ASCII letters, digits, "-" and "_" only.
bool friend_id_ok(std::string_view id);
// Refuses any other id with "no such friend".
void check_friend(std::string_view id);

// The settlement's name, "" when its row is missing.
std::string settlement_name(const Tolvet& t, std::int64_t tolvet_id);

}  // namespace tolvet::friends
