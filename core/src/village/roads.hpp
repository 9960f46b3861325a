#pragma once

// Roads and carts between the settlements of one data folder. Messages between agents of two
// settlements wear the road between them, and a well-used road is paved to a higher level; carts
// carry goods from a market square and are unloaded when they arrive.

#include "engine/engine.hpp"
#include "store/village_records.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace tolvet::village {

// The most a cart carries, all goods together.
inline constexpr std::int64_t kCartLoad = 20;

// Milliseconds a cart takes for `distance` map units.
std::int64_t travel_ms(double distance);

// Counts one crossing of the road by a message from settlement `from` to `to`: a meaningful text
// new on this direction of the road earns the sender a stone, and a road with uses enough is
// raised one level when the sender can pay for it.
void cross_road(const Tolvet& t, std::int64_t from, std::int64_t to, std::string_view text);

// Sends goods from one settlement to another; the goods leave the sender's stores now and the
// cart, with its id, is answered. Refusals change nothing.
Cart send_cart(const Tolvet& t, std::int64_t from, std::int64_t to, const std::map<std::string, std::int64_t>& goods);

// Unloads every cart whose arrival time has come into its receiver's stores, each exactly once;
// the number unloaded.
std::uint64_t deliver_carts(const Tolvet& t);

}  // namespace tolvet::village
