#pragma once

#include "engine/term_line.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvet {

// The live terminal: the newest shell commands, kept in memory only.
class Terminal {
 public:
  static constexpr std::size_t kLines = 400;
  static constexpr std::size_t kOutput = 12000;  // characters of output kept per line

  // Gives the line the next id (never repeated in this run), appends it, drops the oldest beyond
  // 400, and answers the stored line.
  TermLine push(TermLine line);
  // Every line, oldest first.
  std::vector<TermLine> lines() const;
  // Sets the line's output (cut to 12000 characters), code and note; the changed line, or nothing
  // when it has left the terminal.
  std::optional<TermLine> finish(std::uint64_t id, std::string_view output, std::optional<std::int32_t> code,
                                 std::optional<std::string> note);

 private:
  mutable std::mutex mu_;
  std::deque<TermLine> lines_;
  std::atomic<std::uint64_t> next_{0};
};

}  // namespace tolvet
