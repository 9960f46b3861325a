#pragma once

#include <string>
#include <string_view>
#include <vector>

// The text helpers of the web tools: HTML to plain text and the reader of the search results page.
namespace tolvet::tools {

// Plain text of an HTML page: scripts, styles, SVG and the head dropped, tags removed (paragraphs,
// line breaks, list items, headings' ends, divisions and rows start a line), a few entities
// decoded, white space tidied, empty lines dropped.
std::string html_to_text(std::string_view html);

struct SearchResult {
  std::string title;
  std::string link;
  std::string snippet;
  bool operator==(const SearchResult&) const = default;
};

// The results of a search results page in page order. `service_host` is the search service's host
// name: its redirect links are unwrapped to their targets and its advertising links dropped.
std::vector<SearchResult> parse_search(std::string_view page, std::string_view service_host);

}  // namespace tolvet::tools
