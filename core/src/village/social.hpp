#pragma once

// Friends and visits through the maker's cloud service: friend codes, adding friends, visiting a
// friend's village, visit requests, visitors' books and live visits. Each acts on the current
// settlement.

#include "base/clock.hpp"
#include "base/json.hpp"
#include "engine/engine.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tolvet::friends {

// This settlement's friend code ("" when the service sends none); `fresh` asks for a new one.
std::string friend_code(Tolvet t, bool fresh);
// Makes the settlement whose code this is a friend; the service's reply.
Json add_friend(Tolvet t, std::string_view code);
// Sends this village's card, then fetches a friend's village, or asks to visit it.
Json visit(Tolvet t, std::string_view friend_id);
Json ask_to_visit(Tolvet t, std::string_view friend_id);
Json visit_requests(Tolvet t);
Json guestbook(Tolvet t);
// Welcomes or declines a visit request ("visit") or a visitors' book note ("note").
void answer_social(Tolvet t, std::string_view what, std::int64_t id, bool approve);
void sign_guestbook(Tolvet t, std::string_view friend_id, std::string_view text);
Json live_visit(Tolvet t, std::string_view friend_id);
// Tells the service this village is open to live visitors; with anyone watching, sends them a frame
// of the village at `now`. {"visitors": [...]}.
Json live_host(Tolvet t, clock::Time now);

// A villager's look, 0 to 999999, from its slug's fingerprint.
std::int64_t look(std::string_view slug);
// "dawn" for the hours 5 to 7, "day" 8 to 17, "dusk" 18 to 20, "night" otherwise.
std::string_view time_of_day(int hour);

}  // namespace tolvet::friends
