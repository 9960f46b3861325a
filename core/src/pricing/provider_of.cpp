#include "pricing/provider_of.hpp"

#include <array>

namespace tolvet::pricing {

std::string provider_of(std::string_view model) {
  if (model == "rehearsal") return "rehearsal";
  static constexpr std::array<std::string_view, 5> kPrefixed = {"claude-code", "chatgpt", "gemini",
                                                                "ollama", "openai"};
  for (std::string_view name : kPrefixed) {
    if (model.size() > name.size() && model.starts_with(name) && model[name.size()] == ':')
      return std::string(name);
  }
  if (model.starts_with("gpt-")) return "openai";
  return "anthropic";
}

}  // namespace tolvet::pricing
