// The attachment and chat-model requests through the request channel, and a message with files
// reaching the model.

#include "chats/hooks.hpp"
#include "crypto/crypto.hpp"
#include "doc_fixture.hpp"
#include "engine_home.hpp"
#include "providers/chat_types.hpp"
#include "rpc_calls.hpp"
#include "patience.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

using namespace tolvet;
using namespace tolvet::testing;

namespace {

// Replaces the model with a hook that records which model each request asked for and answers at
// once, so a message can be followed to the model without a network. The hook and the test meet
// through mu and cv.
class AttachmentRequests : public EngineHomeTest {
 protected:
  // The hooks go into options here, before SetUp first calls engine(). fill_hooks has to run
  // first, or it could overwrite the fake chat hook.
  AttachmentRequests() {
    chats::fill_hooks(options.hooks);
    options.hooks.chat = [this](const Settings&, const providers::ChatRequest& req) {
      {
        // The lock covers only the push and is released before notify_all, so a woken waiter does
        // not block on it straight away.
        std::lock_guard lock(mu);
        models.push_back(req.model);
      }
      cv.notify_all();
      providers::ChatResponse r;
      r.blocks = {Block::Text{"seen"}};
      // One text block and "end_turn" finish the turn, with no tool call to bring the model back.
      r.stop_reason = "end_turn";
      return r;
    };
  }
  void SetUp() override {
    Tolvet& t = engine();
    const std::int64_t town = t.current_tolvet();
    mayor = t.db()->mayor(town).id;
  }
  std::string attach_request(const std::string& name, const std::string& bytes) {
    return Json{{"op", "attach"}, {"agent_id", mayor}, {"name", name}, {"data", crypto::base64_encode(bytes)}}.dump();
  }
  // Waits until n calls were recorded or kPatience runs out. On a timeout it returns what there
  // is, so the caller's comparison fails with the real list instead of hanging.
  std::vector<std::string> wait_for_calls(std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, kPatience, [&] { return models.size() >= n; });
    return models;
  }

  std::int64_t mayor = 0;
  // Guards models, which the chat hook appends to while the test waits.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> models;
};

TEST_F(AttachmentRequests, AttachListAndFetchFiles) {
  Tolvet& t = engine();
  // Only the last part of the name is kept, so the folder "notes/" is dropped. The size is that of
  // the decoded bytes: "# the plan" is 10.
  Json a = call(t, attach_request("notes/plan.md", "# the plan"));
  EXPECT_EQ(a["name"], "plan.md");
  EXPECT_EQ(a["kind"], "text");
  EXPECT_EQ(a["size"], 10);
  EXPECT_EQ(a["readable"], true);
  EXPECT_EQ(a["read_from_scan"], false);
  EXPECT_EQ(a["agent_id"], mayor);
  // Json iterates its keys in alphabetical order, so the list is written that way. Comparing the
  // whole list also catches a member added to the answer by accident.
  const std::vector<std::string> members{"agent_id", "conversation_id", "created_at", "id", "kind",
                                         "name",     "read_from_scan",  "readable",   "size"};
  std::vector<std::string> got;
  for (auto it = a.begin(); it != a.end(); ++it) got.push_back(it.key());
  EXPECT_EQ(got, members);

  EXPECT_EQ(call(t, R"({"op":"attachments","agent_id":)" + std::to_string(mayor) + "}"), Json::array({a}));
  EXPECT_EQ(call(t, R"({"op":"attachment_file","id":)" + a["id"].dump() + "}"),
            (Json{{"name", "plan.md"}, {"data", crypto::base64_encode("# the plan")}}));
  EXPECT_EQ(refusal(t, R"({"op":"attachment_file","id":777})"), "Query returned no rows");
  // The content is checked while attaching, so a file that does not match its extension is refused
  // here and not later in a chat.
  EXPECT_EQ(refusal(t, attach_request("x.xlsx", "not a zip")), "couldn't read x.xlsx: not a readable Office file");
  EXPECT_EQ(refusal(t, R"({"op":"attach","agent_id":1,"name":"a","data":"%%%"})"), "that file didn't arrive whole");
}

TEST_F(AttachmentRequests, SetChatModelAnswersItsLimits) {
  Tolvet& t = engine();
  // The chat needs a picture in it for the second limit, which speaks of an attached picture.
  call(t, attach_request("photo.png", png_picture(40, 30)));
  EXPECT_EQ(call(t, R"({"op":"set_chat_model","agent_id":)" + std::to_string(mayor) + R"(,"model":"ollama:llama3"})"),
            (Json{{"limits",
                   {"ollama:llama3 runs on this Mac with a smaller context: long chats are shortened to fit, and it can't "
                    "use web search",
                    "ollama:llama3 can't see pictures: it's told a picture was attached, but not what's in it"}}}));
  // A model without limits still answers the member, as an empty array.
  EXPECT_EQ(call(t, R"({"op":"set_chat_model","agent_id":)" + std::to_string(mayor) + R"(,"model":"gpt-5"})"),
            (Json{{"limits", Json::array()}}));
  EXPECT_EQ(refusal(t, R"({"op":"set_chat_model","agent_id":98765,"model":null})"), "Query returned no rows");
}

TEST_F(AttachmentRequests, AMessageWithFilesCarriesTheirTextAndPicturesToTheModel) {
  Tolvet& t = engine();
  Json notes = call(t, attach_request("notes.txt", "buy hay"));
  Json photo = call(t, attach_request("photo.png", png_picture(40, 30)));
  call(t, R"({"op":"set_chat_model","agent_id":)" + std::to_string(mayor) + R"(,"model":"gpt-5"})");
  // The picture is named first although it was uploaded second; the message text below follows the
  // order of this request.
  call(t, Json{{"op", "say"}, {"agent_id", mayor}, {"text", "look"}, {"attachments", {photo["id"], notes["id"]}}}.dump());
  // Waiting for the model call first means the message has been stored by the time the session is
  // read.
  ASSERT_EQ(wait_for_calls(1), std::vector<std::string>{"gpt-5"});

  std::vector<MessageRow> messages;
  {
    // The block ends the hold on the store before the test sends its next request, which needs the
    // store itself.
    auto db = t.db();
    messages = db->messages(db->current_session(mayor));
  }
  auto it = std::find_if(messages.begin(), messages.end(), [](const MessageRow& m) { return m.kind == "human"; });
  ASSERT_NE(it, messages.end());
  const MessageRow& human = *it;
  EXPECT_EQ(human.text, "look\n\n[Attached picture: photo.png (attachment #" + photo["id"].dump() +
                            ")]\n\n[Attached text: notes.txt]\nbuy hay\n[End of notes.txt]");
  // Two files but only two blocks: the text file is written into the message text, and just the
  // picture gets a block of its own after it.
  ASSERT_EQ(human.blocks.size(), 2u);
  const auto* image = human.blocks[1].as<Block::Image>();
  ASSERT_NE(image, nullptr);
  // The model gets a JPEG copy of the PNG, stored under its own path, while the block keeps the
  // name the user gave.
  EXPECT_EQ(image->media_type, "image/jpeg");
  EXPECT_EQ(image->name, "photo.png");
  EXPECT_TRUE(image->path.ends_with("-photo.png.model.jpg")) << image->path;

  // A file of another chat refuses the whole message.
  EXPECT_EQ(refusal(t, Json{{"op", "say"}, {"agent_id", mayor}, {"text", "again"}, {"attachments", {4242}}}.dump()),
            "no attachment #4242");
}

}  // namespace
