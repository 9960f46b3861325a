#include "pricing/model.hpp"

namespace tolvet::model {

std::string clip(std::string_view text, std::size_t n) {
  // Walk UTF-8 lead bytes: every byte that is not a continuation byte starts a scalar value.
  std::size_t count = 0;
  std::size_t cut = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count == n) cut = i;
    ++count;
  }
  if (count <= n) return std::string(text);
  std::string out(text.substr(0, cut));
  out += " \xE2\x80\xA6";
  return out;
}

}  // namespace tolvet::model
