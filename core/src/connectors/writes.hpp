#pragma once

#include "base/json.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The eight fixed write actions: each turns checked parameters into one exact request.
namespace tolvet::connectors {

// One write, ready to be joined onto the connector's address and sent.
struct WriteRequest {
  std::string method;
  std::string path;  // starts with "/", may hold a query
  Json body;

  // Reads {"method", "path", "body"} (other members ignored) or [method, path, body]. Throws
  // `Error` with the JSON reader's words ("missing field `path`", "invalid type: ..., expected
  // struct WriteRequest").
  static WriteRequest from_json(const Json& value);
};

Json to_json(const WriteRequest& request);

struct WriteAction {
  std::string connector;
  std::string name;
  std::string summary;
  std::vector<std::pair<std::string, std::string>> params;  // name, help; all required
  std::function<WriteRequest(const Json&)> build;           // throws `Error`

  // Checks that every parameter is given ("{action} needs {param}"), then builds the request.
  WriteRequest request(const Json& params) const;
};

// The eight actions, in their fixed order.
const std::vector<WriteAction>& writes();

// The action of that connector and name, or none.
const WriteAction* write_action(std::string_view connector, std::string_view action);

// The connector's actions, in table order.
std::vector<const WriteAction*> write_actions(std::string_view connector);

// Parameter checks; each answers the checked text or throws `Error` with the sentence for the agent.
// A string trimmed, or a number's decimal text, of at most `max` code points.
std::string text_param(const Json& params, std::string_view name, std::size_t max);
// One path segment: ASCII letters, digits, ".", "_", "-", at most 200, neither "." nor "..".
std::string path_param(const Json& params, std::string_view name);
// "owner/name".
std::string repo_param(const Json& params);
// An RFC 3339 date and time with an offset, at most 40, unchanged.
std::string time_param(const Json& params, std::string_view name);
// One line of at most `max`.
std::string header_param(const Json& params, std::string_view name, std::size_t max);

}  // namespace tolvet::connectors
