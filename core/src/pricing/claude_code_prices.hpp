#pragma once

#include <string>
#include <string_view>

namespace tolvet::claude_code {

// The API model whose price a Claude Code model id follows: every leading "claude-code:" is
// removed, then "opus", "sonnet", "haiku" and "fable" name their current API models; any other
// rest is returned unchanged.
std::string priced_as(std::string_view model);

}  // namespace tolvet::claude_code
