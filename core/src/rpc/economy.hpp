#pragma once

#include "rpc/member.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Village economy and outing requests.
namespace tolvet::rpc {

struct Craft {
  std::string recipe;
  std::optional<std::int64_t> times;  // none: once; sign and size are the village's concern
  static constexpr auto fields() { return std::tuple{member("recipe", &Craft::recipe), member("times", &Craft::times)}; }
};

struct FeedFlock {
  std::string flock;
  std::optional<std::int64_t> times;  // none: one batch
  static constexpr auto fields() {
    return std::tuple{member("flock", &FeedFlock::flock), member("times", &FeedFlock::times)};
  }
};

struct FlockAuto {
  std::string flock;
  bool on = false;
  static constexpr auto fields() { return std::tuple{member("flock", &FlockAuto::flock), member("on", &FlockAuto::on)}; }
};

struct PatchPlan {
  std::vector<std::string> crops;  // one crop id per space of the grain patch
  static constexpr auto fields() { return std::tuple{member("crops", &PatchPlan::crops)}; }
};

struct Festival {
  std::string id;
  static constexpr auto fields() { return std::tuple{member("id", &Festival::id)}; }
};

struct EndFestival {};

struct Outing {
  std::string boat;
  static constexpr auto fields() { return std::tuple{member("boat", &Outing::boat)}; }
};

struct Charter {
  std::int64_t tolvet_id = 0;
  static constexpr auto fields() { return std::tuple{member("tolvet_id", &Charter::tolvet_id)}; }
};

struct NewLandscape {
  std::int64_t tolvet_id = 0;
  static constexpr auto fields() { return std::tuple{member("tolvet_id", &NewLandscape::tolvet_id)}; }
};

struct SendCart {
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::map<std::string, std::int64_t> goods;  // count per good id
  static constexpr auto fields() {
    return std::tuple{member("from", &SendCart::from), member("to", &SendCart::to), member("goods", &SendCart::goods)};
  }
};

struct Growth {};

}  // namespace tolvet::rpc
