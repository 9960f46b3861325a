#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvet::tools {

// The catalogue ids that the `build` tool accepts: every thing of the village's static catalogue
// whose kind is building, landmark, item, land or decoration, in catalogue order.
std::vector<std::string> buildable_ids();

// Whether the catalogue id names a landmark (built up over several deliveries of goods).
bool is_landmark(std::string_view id);

}  // namespace tolvet::tools
