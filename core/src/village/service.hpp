#pragma once

// Calls to the maker's cloud service for friends, trade and visits: one JSON request under the
// "/v1/" routes with this computer's secret as a bearer token, and the checks every route built
// from a friend id passes first.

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

// Whether a friend id may go into a route: not empty, ASCII letters, digits, "-" and "_" only.
bool friend_id_ok(std::string_view id);
// Refuses any other id with "no such friend".
void check_friend(std::string_view id);

// The settlement's name, "" when its row is missing.
std::string settlement_name(const Tolvet& t, std::int64_t tolvet_id);

}  // namespace tolvet::friends
