// A request message looked over as it arrives: its "id" and operation found wherever they stand
// and however the text is cut into pieces, and text that is no JSON told apart.
#include "bridge/scan.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace tolvet;

TEST(MessageScan, FindsTheIdAndOperationInAnyPieces) {
  const std::string pad(70000, 'x');
  struct Case {
    std::string text;
    std::optional<Json> id;  // none: no JSON
    std::string op;
  } cases[] = {
      {R"({"id":2,"pad":")" + pad + R"(","req":{"op":"devices"}})", Json(2), "devices"},
      {R"({"pad":")" + pad + R"(","req":{"op":"unpair_self"},"id":"late"})", Json("late"), "unpair_self"},
      {R"({"id":{"n":[1,"}",2]},"req":{"pad":[{"op":"no"}],"op" : "say"}})", Json{{"n", {1, "}", 2}}}, "say"},
      {R"({"req":{"op":"devices","id":5},"pad":")" + pad + R"("})", Json(nullptr), "devices"},
      {R"({"req":{"id":5},"id":6})", Json(6), ""},
      {R"({"\u0069d":7,"r\u0065q":{"\u006fp":"whoami"}})", Json(7), "whoami"},
      {R"({"id":"a\"b\\","req":{"op":"x"},"req":{"text":"op"}})", Json("a\"b\\"), ""},
      {R"({"id":1,"id":[true,null]})", Json::array({true, nullptr}), ""},
      {R"({"req":[{"op":"x"}],"id":-1.5e3})", Json(-1500.0), ""},
      {R"([1,")" + pad + R"("])", Json(nullptr), ""},
      {R"("just text")", Json(nullptr), ""},
      {" 42 ", Json(nullptr), ""},
      {R"({"id":7,"pad":"x")", std::nullopt, ""},
      {R"({"id":7}})", std::nullopt, ""},
      {R"({"id":7} {})", std::nullopt, ""},
      {R"({"id":7,"pad":"a)" + std::string(1, '\n') + R"("})", std::nullopt, ""},
      {R"({"id":7,"pad":"\q"})", std::nullopt, ""},
      {R"({"id":[1}})", std::nullopt, ""},
      {R"({"id":@})", std::nullopt, ""},
      {"", std::nullopt, ""},
      {R"({"id":)" + std::string(70000, '1') + "}", Json(nullptr), ""},  // too long to repeat
      // A byte order mark at the start is passed over, as the parsers do; one begun and left is no JSON.
      {"\xEF\xBB\xBF" R"({"id":3,"req":{"op":"devices"},"pad":")" + pad + R"("})", Json(3), "devices"},
      {"\xEF\xBB\xBF" R"( [1])", Json(nullptr), ""},
      {"\xEF\xBB" R"({"id":3})", std::nullopt, ""},
      {"\xEF\xBB\xBF\xEF\xBB\xBF" R"({"id":3})", std::nullopt, ""},
      {R"({"id":3})" "\xEF\xBB\xBF", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    for (std::size_t cut : {std::size_t(1), std::size_t(7), std::size_t(4096), c.text.size() + 1}) {
      SCOPED_TRACE(c.text.substr(0, 60) + " in pieces of " + std::to_string(cut));
      bridge::MessageScan scan;
      for (std::size_t at = 0; at < c.text.size(); at += cut) scan.feed(std::string_view(c.text).substr(at, cut));
      EXPECT_EQ(scan.id(), c.id);
      EXPECT_EQ(scan.op(), c.op);
    }
  }
}
