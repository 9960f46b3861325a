/*
 * Turns each friend and visit action into one or two requests to the cloud service, sent through
 * call, whose errors pass on to the caller. Actions on a friend check the id before anything is
 * sent, and visiting or asking to visit publishes the own village first. Live hosting asks who is
 * watching before it builds a picture of the village, for which look and time_of_day supply
 * values.
 */
#include "village/social.hpp"

#include "base/error.hpp"
#include "base/text.hpp"
#include "store/work.hpp"
#include "village/card.hpp"
#include "village/service.hpp"

#include <fmt/format.h>

#include <ctime>

namespace tolvet::friends {

std::string friend_code(Tolvet t, bool fresh) {
  Json body = {{"name", settlement_name(t, t.current_tolvet())}};
  // The key is sent only when a new code is wanted; otherwise it is absent, not false.
  if (fresh) body["new"] = true;
  const Json reply = call(t, "POST", "/v1/friends/code", body);
  if (reply.is_object())
    if (auto it = reply.find("code"); it != reply.end() && it->is_string()) return it->get<std::string>();
  return {};
}

Json add_friend(Tolvet t, std::string_view code) {
  // The returned code is dropped. The call is made for its request, which gives the service this
  // settlement's name, and a failure here stops the adding.
  friend_code(t, false);
  return call(t, "POST", "/v1/friends/add", Json{{"code", std::string(text::trim(code))}});
}

Json visit(Tolvet t, std::string_view friend_id) {
  check_friend(friend_id);
  publish_village(t);
  return call(t, "GET", fmt::format("/v1/friends/{}/village", friend_id), nullptr);
}

Json ask_to_visit(Tolvet t, std::string_view friend_id) {
  check_friend(friend_id);
  publish_village(t);
  return call(t, "POST", fmt::format("/v1/friends/{}/visit", friend_id), Json::object());
}

Json visit_requests(Tolvet t) { return call(t, "GET", "/v1/visits", nullptr); }

Json guestbook(Tolvet t) { return call(t, "GET", "/v1/guestbook", nullptr); }

// Maps the kind of answer to its route: a note with id 12 that is approved posts to
// /v1/guestbook/12/approve. Any other kind is refused before a request is made.
void answer_social(Tolvet t, std::string_view what, std::int64_t id, bool approve) {
  std::string_view collection;
  if (what == "note") collection = "guestbook";
  else if (what == "visit") collection = "visits";
  else throw Error("answer a visit or a note");
  call(t, "POST", fmt::format("/v1/{}/{}/{}", collection, id, approve ? "approve" : "decline"), Json::object());
}

void sign_guestbook(Tolvet t, std::string_view friend_id, std::string_view text) {
  check_friend(friend_id);
  call(t, "POST", fmt::format("/v1/friends/{}/guestbook", friend_id), Json{{"text", std::string(text)}});
}

Json live_visit(Tolvet t, std::string_view friend_id) {
  check_friend(friend_id);
  return call(t, "POST", fmt::format("/v1/friends/{}/live", friend_id), Json::object());
}

Json live_host(Tolvet t, clock::Time now) {
  const Json first = call(t, "POST", "/v1/live", Json::object());
  // The key is tested before the index because first is const, and reading a missing key of a
  // const object is undefined in this JSON library.
  const Json* watching = first.is_object() && first.contains("visitors") ? &first["visitors"] : nullptr;
  // With nobody watching, no card is built, no agents are read and the second request is not sent.
  if (!watching || !watching->is_array() || watching->empty()) return Json{{"visitors", Json::array()}};

  const std::int64_t town = t.current_tolvet();
  Json card = village_card(t, town);
  std::vector<AgentRow> living;
  // Keeps only the agents of the current settlement, the same one the card shows.
  for (AgentRow& a : t.db()->agents(false))
    if (a.tolvet_id == town) living.push_back(std::move(a));
  Json villagers = Json::array();
  for (const AgentRow& a : living)
    villagers.push_back(Json{{"home", !t.is_out(a.id)}, {"look", look(a.slug)}, {"plot", a.plot}});

  // The hour is the local time of the host's computer, so visitors see the host's time of day, not
  // their own.
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&seconds, &local);
  Json frame = {{"card", std::move(card)},
                {"time_of_day", std::string(time_of_day(local.tm_hour))},
                {"villagers", std::move(villagers)}};
  const Json second = call(t, "POST", "/v1/live", Json{{"frame", std::move(frame)}});
  if (second.is_object())
    if (auto it = second.find("visitors"); it != second.end()) return Json{{"visitors", *it}};
  // A second reply without visitors gives null, which differs from the empty list returned when
  // nobody is watching.
  return Json{{"visitors", nullptr}};
}

// Folds the characters in base 31; the unsigned sum may wrap, which is well defined. The
// characters "ab" would give 97 * 31 + 98 = 3105. Any change to the formula gives existing
// villagers a different look.
std::int64_t look(std::string_view slug) {
  std::uint64_t h = 0;
  for (unsigned char c : work::fingerprint(slug)) h = h * 31 + c;
  return static_cast<std::int64_t>(h % 1000000);
}

std::string_view time_of_day(int hour) {
  if (hour >= 5 && hour <= 7) return "dawn";
  if (hour >= 8 && hour <= 17) return "day";
  if (hour >= 18 && hour <= 20) return "dusk";
  return "night";
}

}  // namespace tolvet::friends
