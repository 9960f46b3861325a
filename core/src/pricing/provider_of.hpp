#pragma once

#include <string>
#include <string_view>

namespace tolvet::pricing {

// The provider that serves a model id: "rehearsal" for "rehearsal"; "claude-code", "chatgpt",
// "gemini", "ollama" or "openai" for ids with that name and ":" in front; "openai" for "gpt-"
// ids; "anthropic" for everything else.
std::string provider_of(std::string_view model);

}  // namespace tolvet::pricing
