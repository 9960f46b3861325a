#pragma once

#include "base/json.hpp"

#include <string_view>

// Which connector reads may carry a body. A body turns a read into a POST, which only the search
// and query endpoints of Notion and GraphQL queries on Linear may do.
namespace tolvet::connectors {

// Returns when a read of `path` on the connector `name` may carry `body`; throws `Error` with the
// sentence for the agent otherwise. Only the part of the path before its "?" counts, and a path
// with a "#" is refused. Give it the path as it is sent (`Joined::path`).
void read_post_allowed(std::string_view name, std::string_view path, const Json& body);

// Whether the GraphQL text holds no mutation or subscription: no word "mutation" or "subscription"
// in any case outside "#" comments (a "#" inside a string or block string starts no comment; a
// comment ends at a line feed, a carriage return or both).
bool graphql_reads_only(std::string_view query);

}  // namespace tolvet::connectors
