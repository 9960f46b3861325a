// The account and sign-in requests through the request channel: refusals pass through unchanged,
// a pasted code never comes back in an answer, and the sign-in list starts empty.
#include "engine_home.hpp"
#include "rpc_calls.hpp"

#include <gtest/gtest.h>

namespace tolvet::testing {
namespace {

using AccountRequests = EngineHomeTest;

TEST_F(AccountRequests, RefusalsPassThroughUnchanged) {
  Tolvet& t = engine();
  struct Case {
    std::string request;
    std::string error;
  };
  const std::string long_code(401, 'x');
  const std::vector<Case> cases = {
      {R"({"op":"account_sign_in","provider":"nobody"})", "there's no account sign-in for nobody"},
      {R"({"op":"account_connect_code","provider":"claude","code":"   "})", "paste the code from the sign-in page"},
      {R"({"op":"account_connect_code","provider":"claude","code":"ab\tcd"})", "paste the code from the sign-in page"},
      {R"({"op":"account_connect_code","provider":"claude","code":")" + long_code + R"("})",
       "paste the code from the sign-in page"},
      {R"({"op":"account_connect_code","provider":"claude","code":")" + std::string(400, 'y') + R"("})",
       "no sign-in is waiting for a code"},
  };
  for (const Case& c : cases) {
    const std::string text = refusal(t, c.request);
    EXPECT_EQ(text, c.error) << c.request;
    EXPECT_EQ(text.find("yyyy"), std::string::npos) << "the code came back in the error";
  }
}

TEST_F(AccountRequests, TheSignInListStartsEmpty) {
  EXPECT_EQ(call(engine(), R"({"op":"account_connect_state"})"), Json::array());
}

}  // namespace
}  // namespace tolvet::testing
