#include "village/hooks.hpp"

#include "village/catalogue.hpp"
#include "village/view.hpp"

namespace tolvet::village {

void install(EngineHooks& hooks) {
  VillageReads& reads = hooks.village;
  reads.village_state = [](const Tolvet& t, std::int64_t id) { return Json(village_state(t, id)); };
  reads.things = economy::things_json;
  reads.recipes = economy::recipes_json;
  reads.flocks = economy::flocks_json;
  reads.festivals = economy::festivals_json;
}

}  // namespace tolvet::village
