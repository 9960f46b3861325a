#pragma once

#include "rpc/member.hpp"
#include "rpc/payloads.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Queue, project and context-share requests.
namespace tolvet::rpc {

struct QueueAdd {
  std::vector<NewItem> items;
  static constexpr auto fields() { return std::tuple{member("items", &QueueAdd::items)}; }
};

struct Queue {};

struct QueueEdit {
  std::int64_t id = 0;
  std::optional<std::string> text;     // none: the text stays
  std::optional<std::int64_t> before;  // move ahead of this waiting message
  std::optional<bool> last;            // true: move to the end, whatever `before` says
  static constexpr auto fields() {
    return std::tuple{member("id", &QueueEdit::id), member("text", &QueueEdit::text),
                      member("before", &QueueEdit::before), member("last", &QueueEdit::last)};
  }
};

struct QueueCancel {
  std::int64_t id = 0;
  static constexpr auto fields() { return std::tuple{member("id", &QueueCancel::id)}; }
};

struct Projects {};

struct CreateProject {
  std::string name;
  static constexpr auto fields() { return std::tuple{member("name", &CreateProject::name)}; }
};

struct ProjectConversations {
  std::int64_t project_id = 0;
  static constexpr auto fields() {
    return std::tuple{member("project_id", &ProjectConversations::project_id)};
  }
};

struct ShareContext {
  std::int64_t from_project = 0;
  std::int64_t to_project = 0;
  std::vector<ShareItem> items;
  std::string mode;  // "snapshot" or "ongoing"; judged when the request runs
  static constexpr auto fields() {
    return std::tuple{member("from_project", &ShareContext::from_project),
                      member("to_project", &ShareContext::to_project), member("items", &ShareContext::items),
                      member("mode", &ShareContext::mode)};
  }
};

struct ContextShares {
  std::optional<std::int64_t> project_id;  // none: every share of the current settlement
  static constexpr auto fields() { return std::tuple{member("project_id", &ContextShares::project_id)}; }
};

struct RevokeContextShare {
  std::int64_t id = 0;
  static constexpr auto fields() { return std::tuple{member("id", &RevokeContextShare::id)}; }
};

}  // namespace tolvet::rpc
