#pragma once

// The status document the program's bridge answers at "/widget.json", decoded strictly: a
// required member that is missing, or any member of the wrong kind, makes it unreadable.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendle {

struct Status {
  struct Agent {
    std::string slug;
    std::string state;
    std::optional<std::string> activity;
    std::optional<bool> mayor;  // decoded, not shown
  };
  struct Petition {
    std::optional<std::string> agent;
    std::optional<std::string> kind;
    std::optional<std::string> ask;
  };

  std::string village;
  double spent = 0;
  double budget = 0;
  double left = 0;
  std::int64_t working = 0;
  std::vector<Agent> agents;
  std::int64_t petitions = 0;
  std::optional<Petition> first_petition;

  // The fixed status shown in previews and placeholders.
  static Status sample();
};

// The document's text decoded, or nothing when it is not a readable status document.
std::optional<Status> decode(std::string_view text);

// Seconds until the next fetch: 120 while someone works or a petition waits, else 600 (also when
// nothing could be fetched).
int reload_seconds(const std::optional<Status>& status);

}  // namespace wendle
