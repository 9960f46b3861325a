#include "tools/slugify.hpp"

namespace tolvet::tools {

std::string slugify(std::string_view name) {
  std::string out;
  bool hyphen = false;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!keep) {
      hyphen = !out.empty();
      continue;
    }
    if (hyphen) out += '-';
    hyphen = false;
    out += static_cast<char>(c);
  }
  return out;
}

}  // namespace tolvet::tools
