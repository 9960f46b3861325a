#pragma once

#include <string>
#include <vector>

namespace tolvet::tools {

// The catalogue ids that the `build` tool accepts: every thing of the village's static catalogue
// whose kind is building, landmark, item, land or decoration, in catalogue order.
std::vector<std::string> buildable_ids();

}  // namespace tolvet::tools
