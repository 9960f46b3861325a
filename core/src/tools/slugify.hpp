#pragma once

#include <string>
#include <string_view>

namespace tolvet::tools {

// The one rule by which a name becomes a slug: trimmed and lower-cased, every character that is not
// an ASCII letter or digit becomes "-", runs of hyphens collapse, none at either end.
std::string slugify(std::string_view name);

}  // namespace tolvet::tools
