/*
 * Takes one petition from open to settled through the "answer" request. The refused attempts come
 * first and must leave it open, because once a reply is accepted every further answer to it is
 * refused. The store is read after each stage to confirm the status.
 */
#include "agents_home.hpp"
#include "rpc_calls.hpp"

#include <gtest/gtest.h>

using namespace tolvet;
using namespace tolvet::testing;

namespace {

class AnswerRequestTest : public AgentsHomeTest {};

TEST_F(AnswerRequestTest, AnswersAPetitionThroughTheRequestChannel) {
  const AgentRow m = mayor();
  Petition p = engine().file_petition(town(), m.id, "question", "Formal or playful?", Json::object());
  const std::string id = std::to_string(p.id);

  EXPECT_EQ(refusal(engine(), R"({"op":"answer","petition_id":)" + id + R"(,"action":"maybe","text":""})"),
            "approve, deny or reply");
  EXPECT_EQ(refusal(engine(), R"({"op":"answer","petition_id":)" + id + R"(,"action":"reply","text":"   "})"),
            "type a reply first");
  EXPECT_EQ(engine().db()->petition(p.id).status, "open");

  // The reply is trimmed before it is stored, which is also why three spaces counted as no reply
  // above.
  EXPECT_EQ(call(engine(), R"({"op":"answer","petition_id":)" + id + R"(,"action":"reply","text":" formal "})"),
            Json::object());
  Petition settled = engine().db()->petition(p.id);
  EXPECT_EQ(settled.status, "answered");
  EXPECT_EQ(settled.reply, "formal");

  EXPECT_EQ(refusal(engine(), R"({"op":"answer","petition_id":)" + id + R"(,"action":"approve","text":""})"),
            "that petition is already settled");
  // An unknown petition passes on the store's own error text.
  EXPECT_EQ(refusal(engine(), R"({"op":"answer","petition_id":987654,"action":"approve","text":""})"),
            "Query returned no rows");
}

}  // namespace
