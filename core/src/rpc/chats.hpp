#pragma once

#include "rpc/member.hpp"

#include <cstdint>
#include <optional>
#include <string>

// Chat model, new chat and alternative requests: work on an agent's current chat.
namespace tolvet::rpc {

struct TryAgain {
  std::int64_t agent_id = 0;
  static constexpr auto fields() { return std::tuple{member("agent_id", &TryAgain::agent_id)}; }
};

struct Alternatives {
  std::int64_t agent_id = 0;
  static constexpr auto fields() { return std::tuple{member("agent_id", &Alternatives::agent_id)}; }
};

struct UseAlternative {
  std::int64_t agent_id = 0;
  std::int64_t alternative_id = 0;
  static constexpr auto fields() {
    return std::tuple{member("agent_id", &UseAlternative::agent_id),
                      member("alternative_id", &UseAlternative::alternative_id)};
  }
};

struct EditMessage {
  std::int64_t agent_id = 0;
  std::int64_t message_id = 0;
  std::string text;
  std::optional<bool> confirm;  // none or false: only say how much would be removed
  static constexpr auto fields() {
    return std::tuple{member("agent_id", &EditMessage::agent_id), member("message_id", &EditMessage::message_id),
                      member("text", &EditMessage::text), member("confirm", &EditMessage::confirm)};
  }
};

struct SetChatModel {
  std::int64_t agent_id = 0;
  std::optional<std::string> model;  // none: back to the agent's own model
  static constexpr auto fields() {
    return std::tuple{member("agent_id", &SetChatModel::agent_id), member("model", &SetChatModel::model)};
  }
};

struct NewChat {
  std::int64_t agent_id = 0;
  std::optional<std::int64_t> project_id;  // none: the default project
  std::optional<bool> temporary;           // none counts as false
  static constexpr auto fields() {
    return std::tuple{member("agent_id", &NewChat::agent_id), member("project_id", &NewChat::project_id),
                      member("temporary", &NewChat::temporary)};
  }
};

}  // namespace tolvet::rpc
