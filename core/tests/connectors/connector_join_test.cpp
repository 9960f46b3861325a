/*
 * Checks how a connector's base address and a caller's path become one URL, and which paths are
 * turned down with which message. The first three tests go through a helper that flattens success
 * and failure into one string, so a table row can expect either a URL or a refusal. The last test
 * calls join directly, because it also needs the path that comes back beside the URL.
 */
#include "connectors/join.hpp"

#include "base/error.hpp"

#include <gtest/gtest.h>

using namespace tolvet;
using namespace tolvet::connectors;

namespace {

const std::string kEncoded = "give a plain path, without encoded dots, slashes or control characters";
const std::string kShape = "give a path that starts with / on the connector, such as /repos/owner/name";
const std::string kFragment = "give a path without \"#\": what follows it is never sent";

// Puts "! " before the text of a thrown Error, so a refusal can't be mistaken for a URL and both
// outcomes compare as plain strings.
std::string joined(std::string_view base, std::string_view path) {
  try {
    return join(base, path).url;
  } catch (const Error& e) {
    return "! " + e.text();
  }
}

}  // namespace

TEST(Join, PathsOnTheConnector) {
  // Slashes at the end of the base and blanks around the path are dropped, as the third row shows.
  // An encoded slash passes in a query, though the same %2f in a path is refused below.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"https://api.github.com", "/repos/a/b/issues?state=open", "https://api.github.com/repos/a/b/issues?state=open"},
      {"https://gitlab.com/api/v4", "/projects", "https://gitlab.com/api/v4/projects"},
      {"https://gitlab.com/api/v4///", " /projects ", "https://gitlab.com/api/v4/projects"},
      {"https://api.example.com/", "/search?q=%2f", "https://api.example.com/search?q=%2f"},
      {"https://api.github.com", "/repos/a/b/issues/7/comments", "https://api.github.com/repos/a/b/issues/7/comments"},
  };
  for (const auto& [base, path, want] : cases) EXPECT_EQ(joined(base, path), want) << base << " " << path;
  // Blanks in a query are sent encoded.
  EXPECT_EQ(joined("https://www.googleapis.com/drive/v3", "/files?q=name contains 'plan'"),
            "https://www.googleapis.com/drive/v3/files?q=name+contains+'plan'");
  // An "@" in the path is only a path.
  EXPECT_EQ(joined("https://api.example.com", "/@evil.example.com"), "https://api.example.com/@evil.example.com");
}

TEST(Join, Refusals) {
  // Written-out "//", ".." and backslashes get the shape message, even inside a query;
  // percent-encoded forms and control characters get the encoding message. The last two rows are
  // the UTF-8 bytes of U+0080 and U+009F, the ends of the C1 control range. One literal is split
  // before "b" because \x80b would be read as a single hex escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"repos/a/b", kShape},
      {"//evil.example.com/x", kShape},
      {"/a/../b", kShape},
      {"/a?next=../b", kShape},
      {"/a?u=https://evil.example.com", kShape},
      {"/a\\b", kShape},
      {"", kShape},
      {"/a/%2E%2E/b", kEncoded},
      {"/a%2fb", kEncoded},
      {"/a%5Cb", kEncoded},
      {"/a%00", kEncoded},
      {"/a%0D%0Ab", kEncoded},
      {"/a\nb", kEncoded},
      {"/a\tb", kEncoded},
      {std::string("/a") + char(127), kEncoded},
      {"/a\xC2\x80" "b", kEncoded},
      {"/a\xC2\x9F", kEncoded},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(joined("https://api.example.com", path), "! " + want) << path;
  EXPECT_EQ(joined("http://api.example.com", "/a"), "! a connector's address must be https");
}

// Nothing after a "#" is sent, so a path that holds one would reach another endpoint than it names.
TEST(Join, AFragmentIsRefusedWhereverItStands) {
  // A missing leading slash is reported before a fragment, so "#/a" gets the shape message and the
  // others the fragment one.
  for (std::string path : {"/v1/databases/#/query", "/v1/data_sources/#/query", "/v1/search#", "/a?q=1#x", "#/a", "/a%23b#"})
    EXPECT_EQ(joined("https://api.notion.com", path), "! " + (path.starts_with("#") ? kShape : kFragment)) << path;
  // Written encoded it is only a character of the path.
  EXPECT_EQ(joined("https://api.notion.com", "/v1/databases/%23/query"), "https://api.notion.com/v1/databases/%23/query");
}

TEST(Join, ThePathBelowTheAddressIsTheOneSent) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"https://api.notion.com", "/v1/search", "/v1/search"},
      {"https://api.notion.com", " /v1/search?x=1 ", "/v1/search?x=1"},
      // Dot segments are folded before sending: the path shows them folded.
      {"https://api.notion.com", "/v1/databases/./query", "/v1/databases/query"},
      {"https://api.notion.com", "/v1/databases/abc/./query", "/v1/databases/abc/query"},
      {"https://api.notion.com", "/v1/search/.", "/v1/search/"},
      {"https://api.notion.com", "/./graphql", "/graphql"},
      // The query is kept apart: what looks like a path in it is not one.
      {"https://api.notion.com", "/v1/pages?/v1/search", "/v1/pages?/v1/search"},
      {"https://api.notion.com", "/v1/databases/a b/query", "/v1/databases/a%20b/query"},
      {"https://gitlab.com/api/v4/", "/projects?page=2", "/projects?page=2"},
      {"https://gitlab.com/api/v4", "/", "/"},
  };
  for (const auto& [base, path, want] : cases) {
    try {
      const Joined j = join(base, path);
      EXPECT_EQ(j.path, want) << base << " " << path;
      // The reported path must also be the tail of the URL, so that a decision made on j.path
      // holds for what is sent.
      EXPECT_TRUE(j.url.ends_with(want)) << j.url;
    } catch (const Error& e) {
      ADD_FAILURE() << base << " " << path << ": " << e.text();
    }
  }
}
