#include "connectors/join.hpp"

#include "base/error.hpp"

#include <gtest/gtest.h>

using namespace tolvet;
using namespace tolvet::connectors;

namespace {

const std::string kEncoded = "give a plain path, without encoded dots, slashes or control characters";
const std::string kShape = "give a path that starts with / on the connector, such as /repos/owner/name";

std::string joined(std::string_view base, std::string_view path) {
  try {
    return join(base, path);
  } catch (const Error& e) {
    return "! " + e.text();
  }
}

}  // namespace

TEST(Join, PathsOnTheConnector) {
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
