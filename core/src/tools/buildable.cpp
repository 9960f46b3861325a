#include "tools/buildable.hpp"

namespace tolvet::tools {

// The village's static catalogue of things is not part of the engine yet, so nothing can be built,
// the `build` tool offers an empty list and no id names a landmark.
std::vector<std::string> buildable_ids() { return {}; }

bool is_landmark(std::string_view) { return false; }

}  // namespace tolvet::tools
