#pragma once

// Reading a coding-agent program's output line by line while it runs, with bounds.

#include "confine/process.hpp"

#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

namespace tolvet::claude_code {

// What is kept of a program's output. A program that writes more is killed and the reading fails.
struct LineLimits {
  std::size_t max_out = 64u << 20;   // standard output, all lines together
  std::size_t max_err = 4u << 20;    // standard error
  std::size_t max_line = 16u << 20;  // one line of standard output
};

struct Output {
  std::string out;  // standard output as read (invalid UTF-8 replaced)
  std::string err;  // standard error, the same way
};

// Reads the program's standard output to its end, handing `on_line` each line (without its
// trailing carriage returns and line feeds) before the next is read, while standard error is read
// alongside; then waits for the program to end (its exit status is not used). A stop request kills
// the program and everything it started and fails with "the turn was stopped"; output beyond the
// limits does the same and fails with a sentence that says so.
Output read_lines(platform::Process& child, const std::function<void(const std::string&)>& on_line,
                  std::stop_token stop = {}, const LineLimits& limits = {});

}  // namespace tolvet::claude_code
