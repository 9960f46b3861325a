#include "dispatch/arm.hpp"

#include <string>

namespace tolvet::dispatch {

void not_available(std::string_view op) { throw Error(std::string(op) + " is not available yet"); }

}  // namespace tolvet::dispatch
