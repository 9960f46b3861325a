/*
 * Checks how a raw request is decoded and handed to its arm. What doesn't decode comes back as a
 * refusal starting with "bad request: ", while a request that decodes gets the arm's own error
 * text.
 */
#include "dispatch/arm.hpp"
#include "dispatch/rpc.hpp"
#include "engine_home.hpp"
#include "rpc_calls.hpp"

#include <gtest/gtest.h>

using namespace tolvet;
using namespace tolvet::testing;

namespace {

class FrameTest : public EngineHomeTest {};

TEST_F(FrameTest, RequestsThatDoNotDecodeAreBadRequests) {
  struct Case {
    const char* request;
    const char* text;
  };
  const Case cases[] = {
      {R"({"op":"no_such_op"})", "bad request: unknown variant `no_such_op`"},
      {R"({"text":"hi"})", "bad request: missing field `op`"},
      {R"({"op":"say"})", "bad request: missing field `text`"},
      {R"({"op":"rename_tolvet","tolvet_id":"one","name":"x"})", "bad request: invalid type: string \"one\""},
  };
  for (const auto& c : cases) {
    std::string text = refusal(engine(), c.request);
    // Finding the text at position 0 makes this a prefix check, because the decoder may add more
    // after it.
    EXPECT_EQ(text.rfind(c.text, 0), 0u) << c.request << " -> " << text;
  }
}

// An operation the channel does not have is refused whole, with the decoder's list of those it has, which
// ends with the last of them; no arm runs.
TEST_F(FrameTest, AnOperationThatIsNotThereIsABadRequestNamingThoseThatAre) {
  for (const char* op : {"no_such_op", "dismiss_kept_from_runs"}) {
    SCOPED_TRACE(op);
    const std::string request = Json{{"op", op}}.dump();
    std::string decoder;
    try {
      rpc::decode(json::parse(request));
    } catch (const Error& e) {
      // If decode accepted the request, decoder would stay empty and the prefix check below would
      // fail.
      decoder = e.message();
    }
    const std::string text = refusal(engine(), request);
    EXPECT_EQ(text, "bad request: " + decoder);
    EXPECT_EQ(text.rfind(std::string("bad request: unknown variant `") + op + "`, expected one of `snapshot`, `say`, ", 0),
              0u);
    // Together with the prefix above, this pins both ends of the list, so an operation added after
    // `message_part` changes this line.
    EXPECT_TRUE(text.ends_with(", `push_test`, `message_part`")) << text;
  }
}

TEST_F(FrameTest, DecodedRequestRunsTheSameArm) {
  rpc::Rpc r = rpc::decode(json::parse(R"({"op":"queue_cancel","id":999999})"));
  try {
    dispatch::rpc(engine(), std::move(r));
    // FAIL returns from the test at once, and the handler below takes only an Error, so an
    // answered request can't pass.
    FAIL() << "answered";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "only a message that hasn't started can be cancelled");
  }
}

}  // namespace
