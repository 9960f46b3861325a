/*
 * Checks the JSON form of message content blocks, first as plain text and then as stored in the
 * messages table. The BlockRead tests pass text through blocks_from_text and blocks_to_text,
 * comparing blocks, exact output and exact error messages. The MessageRowTest tests insert a row
 * with chosen block text and load it through db::message_from. The two levels differ on bad input:
 * the reader throws an Error for the whole list, while the row still loads with its other columns
 * and an empty block list.
 */
#include "store/block.hpp"
#include "store/db.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>

namespace tolvet {
namespace {

// Returns the message of the Error thrown for the text, or "(read)" when it was accepted, so
// wrongly accepted input shows up as a plain mismatch. An exception of another type is not caught
// here and fails the calling test.
std::string error_of(std::string_view text) {
  try {
    blocks_from_text(text);
  } catch (const Error& e) {
    return e.message();
  }
  return "(read)";
}

// Each text is one object without its list brackets. The written form can differ from it: the type
// comes first, fields follow a fixed order, extra members such as cache_control are dropped, and a
// tool result lacking name, is_error and peer is written with "", false and null.
TEST(BlockRead, ReadsEveryVariantAndWritesItBack) {
  struct Case {
    const char* text;
    Block want;
    const char* written;
  };
  const Case cases[] = {
      {R"({"type":"text","text":"hi"})", Block::Text{"hi"}, R"({"type":"text","text":"hi"})"},
      {R"({"text":"hi","type":"text"})", Block::Text{"hi"}, R"({"type":"text","text":"hi"})"},
      {R"({"type":"text","text":"hi","cache_control":{"type":"ephemeral"}})", Block::Text{"hi"},
       R"({"type":"text","text":"hi"})"},
      {R"({"input":{"command":"ls"},"name":"shell","id":"t1","type":"tool_use"})",
       Block::ToolUse{"t1", "shell", Json{{"command", "ls"}}},
       R"({"type":"tool_use","id":"t1","name":"shell","input":{"command":"ls"}})"},
      {R"({"type":"tool_use","id":"","name":"","input":null})", Block::ToolUse{"", "", Json(nullptr)},
       R"({"type":"tool_use","id":"","name":"","input":null})"},
      {R"({"type":"tool_result","tool_use_id":"t1","content":"ok"})", Block::ToolResult{"t1", "", "ok", false, {}},
       R"({"type":"tool_result","tool_use_id":"t1","name":"","content":"ok","is_error":false,"peer":null})"},
      {R"({"type":"tool_result","tool_use_id":"t1","name":"ask","content":"no","is_error":true,"peer":"bo"})",
       Block::ToolResult{"t1", "ask", "no", true, "bo"},
       R"({"type":"tool_result","tool_use_id":"t1","name":"ask","content":"no","is_error":true,"peer":"bo"})"},
      {R"({"type":"tool_result","tool_use_id":"t1","content":"","peer":null})",
       Block::ToolResult{"t1", "", "", false, {}},
       R"({"type":"tool_result","tool_use_id":"t1","name":"","content":"","is_error":false,"peer":null})"},
      {R"({"type":"opaque","provider":"anthropic","raw":{"type":"thinking","signature":"x","thinking":"hm"}})",
       Block::Opaque{"anthropic", Json{{"type", "thinking"}, {"signature", "x"}, {"thinking", "hm"}}},
       R"({"type":"opaque","provider":"anthropic","raw":{"signature":"x","thinking":"hm","type":"thinking"}})"},
      {R"({"type":"opaque","provider":"x","raw":null})", Block::Opaque{"x", Json(nullptr)},
       R"({"type":"opaque","provider":"x","raw":null})"},
      {R"({"name":"cat.jpg","type":"image","path":"/a/cat.jpg","media_type":"image/jpeg"})",
       Block::Image{"/a/cat.jpg", "image/jpeg", "cat.jpg"},
       R"({"type":"image","path":"/a/cat.jpg","media_type":"image/jpeg","name":"cat.jpg"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto list = blocks_from_text(std::string("[") + c.text + "]");
    // Stops the test here on a wrong count, because the next lines index the first element.
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], c.want);
    EXPECT_EQ(json::dump(OJson(list[0])), c.written);
    EXPECT_EQ(blocks_to_text(list), std::string("[") + c.written + "]");
    // Reading the written form again shows that the filled-in defaults mean the same as the absent
    // members, for example that a null peer is again no peer.
    EXPECT_EQ(blocks_from_text(blocks_to_text(list)), list);
  }
}

// One bad element fails the call even when a good one precedes it, as in the first case, so a
// caller gets no partial list. Messages are compared in full, so a change of wording breaks these
// cases.
TEST(BlockRead, RefusesTheWholeListWithTheReadersMessage) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {R"([{"type":"text","text":"a"},{"type":"video","url":"x"}])",
       "unknown variant `video`, expected one of `text`, `tool_use`, `tool_result`, `opaque`, `image`"},
      {R"([{"text":"a"}])", "missing field `type`"},
      {R"([{"type":"text","type":"text","text":"a"}])", "duplicate field `type`"},
      {R"([{"type":"text","text":"a","text":"b"}])", "duplicate field `text`"},
      {R"([{"type":1,"text":"a"}])", "invalid type: integer `1`, expected variant identifier"},
      {R"([{"type":"image","path":"p","media_type":"image/png"}])", "missing field `name`"},
      {R"([{"type":"tool_use","id":"t","name":"shell"}])", "missing field `input`"},
      {R"([{"type":"tool_result","content":"x"}])", "missing field `tool_use_id`"},
      {R"([{"type":"tool_result","tool_use_id":"t"}])", "missing field `content`"},
      {R"([{"type":"tool_result","tool_use_id":"t","content":"x","is_error":"yes"}])",
       "invalid type: string \"yes\", expected a boolean"},
      {R"([{"type":"tool_result","tool_use_id":"t","content":"x","peer":5}])",
       "invalid type: integer `5`, expected a string"},
      {R"([{"type":"text","text":null}])", "invalid type: null, expected a string"},
      {R"([{"type":"opaque","raw":{}}])", "missing field `provider`"},
      // Repeated and mistyped members are met before missing ones.
      {R"([{"type":"image","name":"a","name":"b"}])", "duplicate field `name`"},
      {R"([{"type":"image","name":5}])", "invalid type: integer `5`, expected a string"},
      {R"([3])", "invalid type: integer `3`, expected internally tagged enum Block"},
      {R"({"type":"text","text":"a"})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of(c.text), c.want);
  }
  // A repeated member that the variant does not have is ignored like any other extra member.
  EXPECT_EQ(blocks_from_text(R"([{"type":"text","x":1,"x":2,"text":"a"}])"),
            std::vector<Block>{Block::Text{"a"}});
  // Text after the array and text that is not JSON at all are refused with the parser's message.
  EXPECT_NE(error_of(R"([] x)").find("parse error"), std::string::npos);
  // Empty text is not an empty list; that has to be spelled with brackets.
  EXPECT_NE(error_of("").find("parse error"), std::string::npos);
}

TEST(BlockRead, ListsKeepOrderAndEmptyIsBrackets) {
  EXPECT_EQ(blocks_to_text({}), "[]");
  EXPECT_TRUE(blocks_from_text(" [ ] \n").empty());
  std::vector<Block> list{Block::Text{"one"}, Block::ToolUse{"t", "shell", Json{{"command", "ls"}}},
                          Block::ToolResult{"t", "shell", "file", false, {}}, Block::Text{"two"}};
  auto back = blocks_from_text(blocks_to_text(list));
  EXPECT_EQ(back, list);
  // Elements are matched to their own repeated members: a repeat in one object does not touch another.
  EXPECT_EQ(error_of(R"([{"type":"text","text":"a"},{"type":"text","text":"b","text":"c"}])"),
            "duplicate field `text`");
  // Nested objects may repeat keys inside `input` without failing the block.
  EXPECT_EQ(blocks_from_text(R"([{"type":"tool_use","id":"t","name":"x","input":{"a":1,"a":2}}])").size(), 1u);
  // A signed zero keeps its sign.
  auto z = blocks_from_text(R"([{"type":"tool_use","id":"t","name":"x","input":-0}])");
  // An integer has no negative zero, so the value must be held as floating point to keep the sign.
  EXPECT_TRUE(z[0].as<Block::ToolUse>()->input.is_number_float());
}

TEST(BlockRead, CopiesAreDeep) {
  Block a = Block::Opaque{"anthropic", Json{{"k", Json::array({1})}}};
  Block b = a;
  // Grows the array in the copy to [1,2]; the original must stay at [1], which a shared raw value
  // would break.
  b.as<Block::Opaque>()->raw["k"].push_back(2);
  EXPECT_EQ(a.as<Block::Opaque>()->raw["k"].size(), 1u);
  EXPECT_NE(a, b);
}

class MessageRowTest : public testing::HomeTest {
 protected:
  MessageRowTest() : db(Db::open(root() / "tolvet.sqlite")) {
    // These rows have id 1 because stored() writes session 1 and agent 1 into each message.
    db.exec("INSERT INTO tolvets(id,name,created_at) VALUES(1,'Brook','t');"
            "INSERT INTO agents(id,tolvet_id,slug,role,prompt,model,tools,plot,created_at) "
            "VALUES(1,1,'ada','r','p','m','[]',1,'t');"
            "INSERT INTO sessions(id,agent_id,started_at) VALUES(1,1,'t')");
  }
  // Inserts a message and loads it back. The peer is pasted into the statement as SQL, so a string
  // needs its own quotes, as in 'bo'. The blocks are bound as a parameter and can therefore hold
  // any test text. The text column is always 'hello', which lets tests see that the rest of a row
  // survived.
  MessageRow stored(const std::string& blocks, const char* peer_sql = "NULL") {
    db.run(std::string("INSERT INTO messages(session_id,agent_id,role,kind,peer,text,blocks,created_at) "
                       "VALUES(1,1,'assistant','assistant',") +
               peer_sql + ",'hello',?,'2025-01-01T00:00:00+00:00')",
           blocks);
    auto s = db.prepare("SELECT * FROM messages WHERE id=?");
    // Picks the row just inserted, since a test may call this several times and leave earlier rows
    // behind.
    s.bind_all(db.last_insert_id());
    EXPECT_TRUE(s.step());
    return db::message_from(s);
  }
  Db db;
};

TEST_F(MessageRowTest, StoredBlocksReadBackOrLoadEmpty) {
  std::vector<Block> list{Block::Text{"hello"}, Block::Image{"/p", "image/jpeg", "p.jpg"}};
  MessageRow m = stored(blocks_to_text(list), "'bo'");
  EXPECT_EQ(m.blocks, list);
  EXPECT_EQ(m.text, "hello");
  EXPECT_EQ(m.peer, "bo");
  EXPECT_EQ(m.role, "assistant");
  EXPECT_EQ(m.session_id, 1);
  EXPECT_EQ(m.created_at, "2025-01-01T00:00:00+00:00");

  // Covers an unknown variant, text that is not JSON, an image lacking fields, and valid JSON that
  // is an object instead of a list.
  for (const char* bad : {R"([{"type":"video"}])", "not json", R"([{"type":"image","path":"p"}])", "{}"}) {
    SCOPED_TRACE(bad);
    MessageRow r = stored(bad);
    EXPECT_TRUE(r.blocks.empty());
    EXPECT_EQ(r.text, "hello");
    EXPECT_FALSE(r.peer);
  }
}

TEST_F(MessageRowTest, ListsNestedWithoutBoundAreRefusedNotFollowed) {
  // A stored list (a restored archive is outside input) may nest without bound; reading it must
  // refuse it rather than exhaust the stack copying the value.
  auto tool_use = [](std::size_t levels) {
    // Builds an input of nested empty arrays: 2 levels give [[]]. The enclosing list and object
    // add two more levels to the depth.
    return R"([{"type":"tool_use","id":"t","name":"x","input":)" + std::string(levels, '[') +
           std::string(levels, ']') + "}]";
  };
  EXPECT_EQ(blocks_from_text(tool_use(126)).size(), 1u);  // 128 levels with the list and its object
  // One level more makes 127 + 2 = 129, just past the limit.
  EXPECT_EQ(error_of(tool_use(127)), "recursion limit exceeded");
  // Bare arrays are also the wrong shape for blocks, yet the depth error is the one reported.
  EXPECT_EQ(error_of(std::string(129, '[') + std::string(129, ']')), "recursion limit exceeded");

  MessageRow deep = stored(tool_use(1'000'000));
  EXPECT_TRUE(deep.blocks.empty());
  EXPECT_EQ(deep.text, "hello");
}

TEST_F(MessageRowTest, MissingColumnFailsTheRow) {
  stored("[]");
  // Leaves out peer. Unreadable blocks only empty the list, but an absent column throws.
  auto s = db.prepare("SELECT id, session_id, agent_id, role, kind, text, blocks, created_at FROM messages");
  ASSERT_TRUE(s.step());
  EXPECT_THROW(db::message_from(s), Error);
}

TEST_F(MessageRowTest, HostileStoredListsLoadNoBlocks) {
  // A number beyond a double, and a NUL byte with more text after it: refused as our own error, so
  // the row loads with no blocks instead of failing every later read of the session.
  const std::string huge = R"([{"type":"tool_use","id":"t","name":"x","input":{"n":1e400}}])";
  // The part before the NUL is a valid list, so a reader stopping at the NUL would accept it.
  // Appending the NUL as a char keeps it inside the string.
  const std::string nul = std::string(R"([{"type":"text","text":"a"}])") + '\0' + "junk";
  for (const std::string& text : {huge, nul, std::string(R"([{"type":"text","text":"a"}])") + '\0'}) {
    // Any Error message will do here; only acceptance, or an exception of another type, fails.
    EXPECT_NE(error_of(text), "(read)");
    EXPECT_TRUE(stored(text).blocks.empty());
  }
}

}  // namespace
}  // namespace tolvet
