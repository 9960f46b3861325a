#pragma once

// The village card friends see at the maker's cloud service, the construction shared with them,
// and the shared public link of the village.

#include "base/json.hpp"
#include "engine/engine.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tolvet::friends {

// The card: name, era, what is built and how many, the running festival, the number of finds and
// of cottages; "shared" is null.
Json village_card(const Tolvet& t, std::int64_t tolvet_id);
// The thing of the construction the settlement shares, while that construction is in progress.
std::optional<std::string> shared_construction(const Tolvet& t, std::int64_t tolvet_id);
// Sends the current settlement's card (with its shared project) when it changed since the last one
// the service accepted, and only when the village has an Inn, is shared, shares a project or has
// sent a card before.
void publish_village(Tolvet t);
// Shares the village's public link ({"share_url": link}) or stops sharing ({"share_url": null}).
Json share_village(Tolvet t, bool on);
// Shares the construction in progress with friends, or stops; {"shared": thing or null}.
Json share_construction(Tolvet t, bool on);

// The keys of a settlement's shared link, last card sent and shared construction.
std::string shared_key(std::int64_t tolvet_id);
std::string card_key(std::int64_t tolvet_id);
std::string construction_key(std::int64_t tolvet_id);

}  // namespace tolvet::friends
