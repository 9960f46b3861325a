#pragma once

#include "rpc/member.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Records of other parts of the system that requests carry inside their members.
namespace tolvet::rpc {

// One message for the message queue (`queue_add`).
struct NewItem {
  static constexpr std::string_view kRecord = "NewItem";
  std::optional<std::int64_t> agent_id;  // none: the Mayor of the current settlement
  std::string text;

  static constexpr auto fields() {
    return std::tuple{member("agent_id", &NewItem::agent_id), member("text", &NewItem::text)};
  }
};

// One thing shared from one project's context to another (`share_context`).
struct ShareItem {
  static constexpr std::string_view kRecord = "ShareItem";
  std::string kind;  // "conversation", "note" or "attachment"; judged when the share is made
  std::int64_t id = 0;

  static constexpr auto fields() {
    return std::tuple{member("kind", &ShareItem::kind), member("id", &ShareItem::id)};
  }
};

// Where one built but unplaced thing, or one agent's cottage, goes in the village view.
struct ExistingSpot {
  static constexpr std::string_view kRecord = "ExistingSpot";
  std::string thing;  // catalogue id, or "cottage"
  std::optional<std::int64_t> agent_id;
  double x = 0;
  double z = 0;
  std::optional<double> rot;

  static constexpr auto fields() {
    return std::tuple{member("thing", &ExistingSpot::thing), member("agent_id", &ExistingSpot::agent_id),
                      member("x", &ExistingSpot::x), member("z", &ExistingSpot::z),
                      member("rot", &ExistingSpot::rot)};
  }
};

// One terrain zone of the village view: a circle on the village ground.
struct Zone {
  static constexpr std::string_view kRecord = "Zone";
  std::string kind;  // completes "the ground there is ...", e.g. "the marshy shore"
  double x = 0;
  double z = 0;
  double r = 0;

  static constexpr auto fields() {
    return std::tuple{member("kind", &Zone::kind), member("x", &Zone::x), member("z", &Zone::z),
                      member("r", &Zone::r)};
  }
};

}  // namespace tolvet::rpc

namespace tolvet::rpc {

// One standing allow rule: a program that may run, or a folder that may be read and written.
// On the wire an object {"kind": "program" | "folder", "value": ...}, or an array [kind, value]
// whose kind may also be 0 (program) or 1 (folder).
struct Rule {
  enum class Kind { program, folder };
  Kind kind = Kind::program;
  std::string value;  // the program's name or the folder's path
};

std::string_view to_string(Rule::Kind kind);

}  // namespace tolvet::rpc
