#pragma once

#include "rpc/member.hpp"
#include "rpc/payloads.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Construction and placement requests. Coordinates are on the village ground, measured from the
// village's centre; turns are about the upright axis, in radians.
namespace tolvet::rpc {

struct Build {
  std::string kind;  // catalogue id
  static constexpr auto fields() { return std::tuple{member("kind", &Build::kind)}; }
};

struct Make {
  std::string kind;
  std::optional<bool> coins;  // true pays the fixed coin price instead of goods
  static constexpr auto fields() { return std::tuple{member("kind", &Make::kind), member("coins", &Make::coins)}; }
};

struct Contribute {
  std::string landmark;
  std::optional<std::map<std::string, std::int64_t>> goods;  // none: whatever is still needed
  std::optional<bool> coins;
  static constexpr auto fields() {
    return std::tuple{member("landmark", &Contribute::landmark), member("goods", &Contribute::goods),
                      member("coins", &Contribute::coins)};
  }
};

struct Withdraw {
  std::string landmark;
  static constexpr auto fields() { return std::tuple{member("landmark", &Withdraw::landmark)}; }
};

struct ChooseConstruction {
  std::string thing;
  static constexpr auto fields() { return std::tuple{member("thing", &ChooseConstruction::thing)}; }
};

struct ContributeConstruction {};

struct AbandonConstruction {};

struct PlaceConstruction {
  double x = 0;
  double z = 0;
  std::optional<double> rot;
  static constexpr auto fields() {
    return std::tuple{member("x", &PlaceConstruction::x), member("z", &PlaceConstruction::z),
                      member("rot", &PlaceConstruction::rot)};
  }
};

struct Relocate {
  std::int64_t placement_id = 0;
  double x = 0;
  double z = 0;
  std::optional<double> rot;
  static constexpr auto fields() {
    return std::tuple{member("placement_id", &Relocate::placement_id), member("x", &Relocate::x),
                      member("z", &Relocate::z), member("rot", &Relocate::rot)};
  }
};

struct PlaceCottage {
  std::int64_t agent_id = 0;
  double x = 0;
  double z = 0;
  std::optional<double> rot;
  static constexpr auto fields() {
    return std::tuple{member("agent_id", &PlaceCottage::agent_id), member("x", &PlaceCottage::x),
                      member("z", &PlaceCottage::z), member("rot", &PlaceCottage::rot)};
  }
};

struct Dismantle {
  std::int64_t placement_id = 0;
  static constexpr auto fields() { return std::tuple{member("placement_id", &Dismantle::placement_id)}; }
};

struct SetReserve {
  std::string resource;
  std::optional<std::int64_t> fixed;
  std::optional<double> percent;
  static constexpr auto fields() {
    return std::tuple{member("resource", &SetReserve::resource), member("fixed", &SetReserve::fixed),
                      member("percent", &SetReserve::percent)};
  }
};

struct PlaceExisting {
  std::vector<ExistingSpot> spots;
  std::optional<bool> auto_;  // true: the village's default places, restored in one go
  static constexpr auto fields() {
    return std::tuple{member("spots", &PlaceExisting::spots), member("auto", &PlaceExisting::auto_)};
  }
};

struct SetTerrainZones {
  std::vector<Zone> zones;
  static constexpr auto fields() { return std::tuple{member("zones", &SetTerrainZones::zones)}; }
};

}  // namespace tolvet::rpc
