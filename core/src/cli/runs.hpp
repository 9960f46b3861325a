#pragma once

// Starting a coding-agent program (or its installer) and reading it to its end under a time
// limit: a short probe of what it says (status, help), and the read of a turn or an install.

#include "cli/limit.hpp"
#include "cli/lines.hpp"
#include "confine/process.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace tolvet::claude_code {

// Starts the program `spec` describes; a failure says "running <program>" with its cause.
platform::Process start_program(const platform::ProcessSpec& spec);

// What a short run of a program printed, and its exit status.
struct Probe {
  Output output;
  int status = -1;
};

// Runs `spec` to its end for what it prints, with `most` bytes of output at the most (standard
// output, one line, standard error each). None when it could not be started, did not end within
// `limit` (it is killed with its group then) or printed more.
std::optional<Probe> probe(const platform::ProcessSpec& spec, std::chrono::milliseconds limit, const Waiter& wait,
                           std::size_t most);

// Reads a started program through `read`, which gets the stop token of `limit`. When reading
// fails, the program and everything it started are killed before the failure goes on, and a failure
// after the limit passed becomes `Error(too_long)`.
Output read_within(std::optional<platform::Process>& child, const TimeLimit& limit, const std::string& too_long,
                   const std::function<Output(std::stop_token)>& read);

}  // namespace tolvet::claude_code
