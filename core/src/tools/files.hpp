#pragma once

#include "base/json.hpp"
#include "store/records.hpp"
#include "tools/executor.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tolvet {
class Tolvet;
}

namespace tolvet::tools {

struct FileOptions {
  // How long a call outside the workspace waits for the human's answer.
  std::chrono::milliseconds wait{600000};
};

// The four file tools ("read_file", "write_file", "edit_file"; any other name lists a folder). The
// agent's workspace is open to them; a path elsewhere (judged by where it really leads, links
// followed) needs the sandbox off, a standing folder rule, or the human's approval of this one
// call through a "sandbox" petition. Failures to list, make folders or write throw `Error`.
ToolOutcome files(const Tolvet& engine, const AgentRow& agent, std::string_view name, const Json& input,
                  const FileOptions& options = {});

// What the model is shown of a text: the text itself when it is short and no window is asked for,
// else numbered lines from `first` (default 1), `count` of them (default 400, at most 2000), with a
// footer when more lines exist.
std::string read_window(std::string_view text, std::optional<std::int64_t> first, std::optional<std::int64_t> count);

// The text with `old` replaced by `replacement`: once, or everywhere when `all`. The new text and
// the number of places, or the refusal for the model.
struct Edited {
  std::string text;
  std::size_t places = 0;
};
std::variant<Edited, std::string> edit_text(std::string_view text, std::string_view old, std::string_view replacement,
                                            bool all);

// An integer argument: the member when it is a JSON integer that fits 64 bits, else nothing.
std::optional<std::int64_t> arg_opt_int(const Json& input, std::string_view member);

}  // namespace tolvet::tools
