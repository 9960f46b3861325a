#pragma once

#include "rpc/member.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Agent requests: make, change, remove and merge agents.
namespace tolvet::rpc {

// Where a new agent's cottage stands on the village ground.
struct Spot {
  static constexpr std::string_view kRecord = "Spot";
  double x = 0;
  double z = 0;
  std::optional<double> rot;  // none is placed as 0
  static constexpr auto fields() {
    return std::tuple{member("x", &Spot::x), member("z", &Spot::z), member("rot", &Spot::rot)};
  }
};

// What to keep of a removed agent; each flag is false unless given.
struct KeepOnRemove {
  static constexpr std::string_view kRecord = "KeepOnRemove";
  bool notes = false;
  bool files = false;
  bool chats = false;
  static constexpr auto fields() {
    return std::tuple{member_or_default("notes", &KeepOnRemove::notes),
                      member_or_default("files", &KeepOnRemove::files),
                      member_or_default("chats", &KeepOnRemove::chats)};
  }
};

struct CreateAgent {
  std::string name;
  std::string role;
  std::optional<std::string> prompt;              // none or blank: written from the role
  std::optional<std::string> model;               // none or empty: the settings' default model
  std::optional<std::vector<std::string>> tools;  // none: the default set; empty: no tools
  std::optional<Spot> place;                      // none: the cottage waits to be placed
  static constexpr auto fields() {
    return std::tuple{member("name", &CreateAgent::name),   member("role", &CreateAgent::role),
                      member("prompt", &CreateAgent::prompt), member("model", &CreateAgent::model),
                      member("tools", &CreateAgent::tools), member("place", &CreateAgent::place)};
  }
};

struct RemoveAgent {
  std::int64_t agent_id = 0;
  std::optional<KeepOnRemove> keep;  // none: remove nothing, only tell what could be kept
  static constexpr auto fields() {
    return std::tuple{member("agent_id", &RemoveAgent::agent_id), member("keep", &RemoveAgent::keep)};
  }
};

struct MergePreview {
  std::int64_t keep_id = 0;
  std::int64_t absorb_id = 0;
  std::optional<std::string> name;  // none keeps the staying agent's name
  static constexpr auto fields() {
    return std::tuple{member("keep_id", &MergePreview::keep_id), member("absorb_id", &MergePreview::absorb_id),
                      member("name", &MergePreview::name)};
  }
};

// Changes only the settings that are present and not null.
struct UpdateAgent {
  std::int64_t agent_id = 0;
  std::optional<std::string> model;
  std::optional<std::string> role;
  std::optional<std::string> prompt;
  std::optional<std::vector<std::string>> tools;  // replaces the old list whole
  std::optional<std::string> effort;              // empty: back to the default level
  static constexpr auto fields() {
    return std::tuple{member("agent_id", &UpdateAgent::agent_id), member("model", &UpdateAgent::model),
                      member("role", &UpdateAgent::role),         member("prompt", &UpdateAgent::prompt),
                      member("tools", &UpdateAgent::tools),       member("effort", &UpdateAgent::effort)};
  }
};

struct MergeAgents {
  std::int64_t keep_id = 0;
  std::int64_t absorb_id = 0;
  std::optional<std::string> name;
  static constexpr auto fields() {
    return std::tuple{member("keep_id", &MergeAgents::keep_id), member("absorb_id", &MergeAgents::absorb_id),
                      member("name", &MergeAgents::name)};
  }
};

}  // namespace tolvet::rpc
