#include "tools/buildable.hpp"

namespace tolvet::tools {

// The village's static catalogue of things is not part of the engine yet, so nothing can be built
// and the `build` tool offers an empty list.
std::vector<std::string> buildable_ids() { return {}; }

}  // namespace tolvet::tools
