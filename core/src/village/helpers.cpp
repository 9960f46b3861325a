#include "village/helpers.hpp"

namespace tolvet::village {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::vector<std::pair<std::string, std::int64_t>> times_n(economy::Amounts list, std::int64_t n) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& [good, amount] : list) out.emplace_back(std::string(good), amount * n);
  return out;
}

}  // namespace tolvet::village
