/*
 * Covers the chat completions client from request to answer, partly over a fake server and partly
 * by calling its steps directly. A request is turned into wire messages and posted; the reply is
 * either one JSON document or a stream of data lines that are folded into a document of the same
 * shape. Both kinds then go through the same completion reader, so rules on tool calls, token
 * counts and think spans hold for either. Setting a stream callback on the request is what selects
 * streaming.
 */
#include "providers/openai.hpp"

#include "base/clock.hpp"
#include "fake_provider.hpp"
#include "net/http_client.hpp"
#include "temp_home.hpp"

#include <gtest/gtest.h>

using namespace tolvet;
using namespace tolvet::providers;
using tolvet::testing::FakeProvider;
using tolvet::testing::ScriptedReply;
using End = ScriptedReply::End;

namespace {

const Secret kKey("sk-openai-test-abcdef");

// Ends with a single line break and no empty line: here each data line is a chunk by itself,
// unlike events closed by an empty line.
std::string data(const Json& chunk) { return "data: " + chunk.dump() + "\n"; }

Json content_chunk(const std::string& text) { return {{"choices", {{{"delta", {{"content", text}}}}}}}; }

// The defaults describe an ordinary finished answer. Tests override usage or the finish reason to
// feed in values that cannot be used.
Json completion(Json message, Json usage = {{"prompt_tokens", 11}, {"completion_tokens", 4}}, Json finish = "stop") {
  return {{"choices", {{{"message", std::move(message)}, {"finish_reason", std::move(finish)}}}}, {"usage", std::move(usage)}};
}

class OpenAiTest : public ::testing::Test {
 protected:
  ChatRequest request() {
    ChatRequest r;
    r.model = "gpt-5";
    r.system = "Be brief.";
    r.messages = {{"user", {Block::Text{"hi"}}}};
    return r;
  }
  std::string base() const { return server.base_url() + "/v1"; }

  // Gives the text of the error that chat throws. Pictures are allowed here, as the last argument
  // is true.
  std::string failure(const ChatRequest& req) {
    return tolvet::testing::error_text_of([&] { openai::chat(http, base(), kKey, "gpt-5", req, true); }, kKey.expose());
  }

  FakeProvider server;
  http::Client http;
};

}  // namespace

TEST_F(OpenAiTest, OllamaRequestWithoutKeyOrPictures) {
  server.push(ScriptedReply::json(200, completion({{"role", "assistant"}, {"content", "Hello"}})));
  ChatRequest req = request();
  req.model = "ollama:qwen3.6:35b-a3b";
  req.effort = "high";
  // The path need not exist: with pictures switched off below, the block becomes a sentence
  // holding its name.
  req.messages = {{"user", {Block::Text{"see"}, Block::Image{"/nonexistent.png", "image/png", "cat.png"}}}};
  // The model name on the wire is this argument, not req.model, which still carries the "ollama:"
  // prefix. Without a key no authorization header is sent.
  ChatResponse r = openai::chat(http, server.base_url() + "/v1", std::nullopt, "qwen3.6:35b-a3b", req, false);
  EXPECT_EQ(r.blocks, std::vector<Block>{Block::Text{"Hello"}});
  EXPECT_EQ(r.stop_reason, "stop");
  EXPECT_EQ(r.input_tokens, 11u);
  EXPECT_EQ(r.output_tokens, 4u);
  const auto sent = server.requests().at(0);
  EXPECT_EQ(sent.target, "/v1/chat/completions");
  EXPECT_FALSE(sent.header("authorization"));
  // Compares the whole body, so it also proves what is absent: effort was set but is not sent, and
  // there is no stream, tools or temperature member.
  EXPECT_EQ(sent.json(), Json::parse(R"({"model":"qwen3.6:35b-a3b","max_tokens":8000,"messages":[
      {"role":"system","content":"Be brief."},
      {"role":"user","content":"see\n\n[a picture, cat.png, was attached, but this model can't see pictures]"}]})"));
}

TEST_F(OpenAiTest, RequestWithKeyToolsTemperatureAndStream) {
  server.push(ScriptedReply::events({data(content_chunk("ok")), "data: [DONE]\n"}));
  ChatRequest req = request();
  req.temperature = 0.5;
  req.tools = {{"read", "Reads.", Json::parse(R"({"type":"object"})")}};
  // The callback does nothing; its presence alone makes the body ask for a stream and for usage at
  // the end of it.
  req.stream = [](std::string) {};
  // The extra slash must not show up as a double one in the target.
  openai::chat(http, base() + "/", kKey, "gpt-5", req, true);
  const auto sent = server.requests().at(0);
  EXPECT_EQ(sent.target, "/v1/chat/completions");
  EXPECT_EQ(sent.header("authorization"), "Bearer " + kKey.expose());
  const Json body = sent.json();
  EXPECT_EQ(body["tools"], Json::parse(R"([{"type":"function","function":{"name":"read","description":"Reads.","parameters":{"type":"object"}}}])"));
  EXPECT_EQ(body["temperature"], 0.5);
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["stream_options"], Json::parse(R"({"include_usage":true})"));
  EXPECT_FALSE(body.contains("tool_choice"));
  EXPECT_FALSE(body.contains("effort"));
}

TEST_F(OpenAiTest, KeyGoesOnlyOverHttpsOrToThisComputer) {
  ChatRequest req = request();
  try {
    // A private network address is still another machine, so the key is withheld. The error comes
    // from the address check, before anything is sent.
    openai::chat(http, "http://10.1.2.3:8080/v1", kKey, "gpt-5", req, true);
    ADD_FAILURE() << "sent a key over plain http";
  } catch (const Error& e) {
    EXPECT_EQ(e.text(), "won't send a key over plain http to 10.1.2.3; use an https address");
  }
  // localhost by name is this computer.
  server.push(ScriptedReply::json(200, completion({{"content", "fine"}})));
  const std::string local = "http://localhost:" + std::to_string(server.port()) + "/v1";
  EXPECT_EQ(openai::chat(http, local, kKey, "gpt-5", req, true).blocks, std::vector<Block>{Block::Text{"fine"}});
}

TEST_F(OpenAiTest, WireForm) {
  tolvet::testing::TempDir dir;
  const auto png = dir.path() / "cat.png";
  // Four arbitrary bytes are enough, because the file is encoded as it is and not opened as a
  // picture: "PNG!" becomes UE5HIQ==.
  tolvet::testing::write_file(png, "PNG!");
  ChatRequest req = request();
  // The folder is given with links resolved while the picture paths below are not. The two can be
  // spelled differently, as on macOS, where /var is a link to /private/var, and the picture must
  // still load.
  req.attachments = std::filesystem::canonical(dir.path());
  req.messages = {
      {"user", {Block::Text{"look"}, Block::Image{png.string(), "image/png", "cat.png"},
                Block::ToolResult{"c1", "read", "file text", false, std::nullopt}}},
      {"assistant", {Block::ToolUse{"c2", "read", {{"path", "a"}}}, Block::ToolUse{"c3", "list", Json::object()},
                     Block::Opaque{"anthropic", {{"x", 1}}}}},
      {"user", {Block::ToolResult{"c2", "read", "A", false, std::nullopt}}},
      {"user", {Block::ToolResult{"c3", "list", "B", true, std::nullopt}, Block::Text{"and"},
                Block::Image{(dir.path() / "scan.pdf").string(), "application/pdf", "scan.pdf"},
                Block::Image{(dir.path() / "gone.png").string(), "image/png", "gone.png"}}},
      {"assistant", {Block::Text{"one"}, Block::Text{"two"}}},
      {"user", {Block::Image{png.string(), "image/png", "cat.png"}}},
  };
  // Tool results become messages of their own and go ahead of the user text, even where the block
  // came last. The block from another provider vanishes, and the error flag of c3 leaves no trace.
  // Content is a list only when a picture is really sent; a PDF or a lost file turns into a note
  // in plain text. Assistant texts are joined by one line break, notes by an empty line.
  const Json want = Json::parse(R"([
    {"role":"system","content":"Be brief."},
    {"role":"tool","tool_call_id":"c1","content":"file text"},
    {"role":"user","content":[{"type":"text","text":"look"},{"type":"image_url","image_url":{"url":"data:image/png;base64,UE5HIQ=="}}]},
    {"role":"assistant","content":"","tool_calls":[
      {"id":"c2","type":"function","function":{"name":"read","arguments":"{\"path\":\"a\"}"}},
      {"id":"c3","type":"function","function":{"name":"list","arguments":"{}"}}]},
    {"role":"tool","tool_call_id":"c2","content":"A"},
    {"role":"tool","tool_call_id":"c3","content":"B"},
    {"role":"user","content":"and\n\n[a scanned PDF, scan.pdf, was attached, but this model can't read it]\n\n[the picture gone.png is no longer on this Mac]"},
    {"role":"assistant","content":"one\ntwo"},
    {"role":"user","content":[{"type":"text","text":""},{"type":"image_url","image_url":{"url":"data:image/png;base64,UE5HIQ=="}}]}])");
  EXPECT_EQ(openai::to_wire(req, true), want);

  // Only a tool result: only the tool message.
  req.messages = {{"user", {Block::ToolResult{"c9", "read", "x", false, std::nullopt}}}};
  // With nothing but a result in the message, no empty user message may follow it.
  EXPECT_EQ(openai::to_wire(req, true), Json::parse(R"([{"role":"system","content":"Be brief."},{"role":"tool","tool_call_id":"c9","content":"x"}])"));
}

TEST(OpenAiChunks, ThinkSpansAreNotStreamed) {
  openai::Chunks c;
  // The "Hi " in front of the tag is held back too, so this chunk sends nothing at all.
  EXPECT_FALSE(c.chunk(content_chunk("Hi <think>plan")));
  // Only what follows the closing tag is sent, without its leading space.
  EXPECT_EQ(c.chunk(content_chunk("more</think> there")), "there");
  EXPECT_FALSE(c.chunk(content_chunk("")));
  EXPECT_EQ(c.chunk(content_chunk("!")), "!");
  // The final text is worked out from everything received, not from the pieces sent: "Hi " and "
  // there" keep their spaces round the removed span, hence two in a row.
  EXPECT_EQ(openai::read_completion(std::move(c).finish()).blocks, std::vector<Block>{Block::Text{"Hi  there!"}});
}

TEST(OpenAiChunks, ToolCallsUsageAndFinish) {
  openai::Chunks c;
  // Builds one tool call fragment. A null argument leaves its member out altogether, as later
  // fragments of a call do.
  const auto call = [](Json index, Json id, Json name, Json args) {
    Json tc = {{"function", Json::object()}};
    if (!index.is_null()) tc["index"] = index;
    if (!id.is_null()) tc["id"] = id;
    if (!name.is_null()) tc["function"]["name"] = name;
    if (!args.is_null()) tc["function"]["arguments"] = args;
    return Json{{"choices", {{{"delta", {{"tool_calls", {tc}}}}}}}};
  };
  // Index 1 comes before index 0 on purpose: the finished list is ordered by index, not by
  // arrival.
  c.chunk(call(1, "b", "li", "{\"x\""));
  c.chunk(call(0, "a", "read", "{\"path\":"));
  c.chunk(call(1, nullptr, "st", ":1}"));
  c.chunk(call(0, nullptr, nullptr, "\"p\"}"));
  c.chunk(call(-3, "z", "neg", nullptr));  // a bad index counts as 0
  // kMaxCalls is the first index out of bounds, and this call leaves no trace in the result.
  c.chunk(call(openai::Chunks::kMaxCalls, "far", "far", nullptr));
  c.chunk({{"error", {{"message", "ignored"}}}});
  c.chunk({{"choices", {{{"delta", Json::object()}, {"finish_reason", "tool_calls"}}}}});
  // Usage comes in a chunk with no choices, so an empty list must not end the handling of the
  // chunk early.
  c.chunk({{"choices", Json::array()}, {"usage", {{"prompt_tokens", 7}, {"completion_tokens", 2}}}});
  Json done = std::move(c).finish();
  // Within a slot a new id replaces the old one, while names and arguments are appended. That is
  // why the stray fragment turns "a" into "z" but "read" into "readneg".
  EXPECT_EQ(done, Json::parse(R"({"choices":[{"finish_reason":"tool_calls","message":{"role":"assistant","content":"","tool_calls":[
      {"id":"z","type":"function","function":{"name":"readneg","arguments":"{\"path\":\"p\"}"}},
      {"id":"b","type":"function","function":{"name":"list","arguments":"{\"x\":1}"}}]}}],
      "usage":{"prompt_tokens":7,"completion_tokens":2}})"));
  ChatResponse r = openai::read_completion(done);
  EXPECT_EQ(r.stop_reason, "tool_calls");
  EXPECT_EQ(r.blocks, (std::vector<Block>{Block::ToolUse{"z", "readneg", {{"path", "p"}}}, Block::ToolUse{"b", "list", {{"x", 1}}}}));
  EXPECT_EQ(r.input_tokens, 7u);

  // A fresh stream: null usage, no finish reason.
  EXPECT_EQ(openai::Chunks{}.finish(), Json::parse(R"({"choices":[{"finish_reason":null,"message":{"role":"assistant","content":""}}],"usage":null})"));
}

TEST(OpenAiCompletion, ToolCallArgumentsAndIds) {
  // Ids made up for calls that lack one contain the current milliseconds, so the clock has to be
  // held still to compare them.
  clock::Override fixed(clock::Time(std::chrono::milliseconds(1'765'000'000'123)));
  const Json doc = completion({{"content", "<think>x</think> Sure."},
                               {"tool_calls",
                                {{{"id", "c1"}, {"function", {{"name", "a"}, {"arguments", {{"k", 1}}}}}},
                                 {{"id", ""}, {"function", {{"name", "b"}, {"arguments", "not json"}}}},
                                 {{"function", {{"arguments", 5}}}}}}},
                              {{"prompt_tokens", -1}, {"completion_tokens", 2.5}}, nullptr);
  ChatResponse r = openai::read_completion(doc);
  // Arguments may be an object already; a string that does not parse, or a number, becomes an
  // empty object. The made-up ids end in the position in the list, counted from 0 with the first
  // call included, hence _1 and _2.
  EXPECT_EQ(r.blocks, (std::vector<Block>{Block::Text{"Sure."}, Block::ToolUse{"c1", "a", {{"k", 1}}},
                                          Block::ToolUse{"call_1765000000123_1", "b", Json::object()},
                                          Block::ToolUse{"call_1765000000123_2", "", Json::object()}}));
  EXPECT_EQ(r.stop_reason, "");
  // A count that is negative (-1) or not whole (2.5) is read as 0 and not rounded.
  EXPECT_EQ(r.input_tokens, 0u);
  EXPECT_EQ(r.output_tokens, 0u);
  EXPECT_FALSE(r.served_model);
  // A null document gives an empty response and does not throw.
  EXPECT_EQ(openai::read_completion(Json()), ChatResponse{});
}

TEST(OpenAiStripThink, Table) {
  // Complete spans are removed and the ends trimmed, but inner spaces stay. A closing tag ahead of
  // the first opening one leaves the text whole, even the proper span after it. A span that never
  // closes is kept.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Hi <think>plan</think> there", "Hi  there"},
      {"a</think>b<think>c</think>d", "a</think>b<think>c</think>d"},
      {"<think>one</think>x<think>two</think>y", "xy"},
      {"  <think>unclosed", "<think>unclosed"},
      {"\n plain \n", "plain"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(openai::strip_think(in), out) << in;
}

TEST_F(OpenAiTest, StreamedAnswer) {
  std::string wire = data(content_chunk("Hi <think>plan"));
  wire += ": comment\n";
  wire += "data: {broken\n";
  // Spaces round the line and a CR before the line break must not stop it from being read.
  wire += "   data: " + content_chunk("more</think> there").dump() + "   \r\n";
  wire += data({{"choices", {{{"delta", Json::object()}, {"finish_reason", "stop"}}}}});
  wire += data({{"choices", Json::array()}, {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 5}}}});
  // Cut the body into small pieces, inside lines and inside multi-byte text.
  wire += data(content_chunk(" — ünïcode"));
  std::vector<std::string> pieces;
  // Steps of seven bytes ignore line and character borders, so a line has to be collected until
  // its line break before it is parsed.
  for (std::size_t i = 0; i < wire.size(); i += 7) pieces.push_back(wire.substr(i, 7));
  pieces.push_back("data: [DONE]\n");
  // Anything behind the [DONE] line is ignored, although it is a valid chunk.
  pieces.push_back(data(content_chunk("after done")));
  server.push(ScriptedReply::events(pieces));
  std::vector<std::string> sent;
  ChatRequest req = request();
  req.stream = [&](std::string p) { sent.push_back(p); };
  ChatResponse r = openai::chat(http, base(), kKey, "gpt-5", req, true);
  // Shorter than the final answer below: "Hi " was held back because its chunk opened a think
  // span, yet it is part of the stored text.
  EXPECT_EQ(sent, (std::vector<std::string>{"there", " — ünïcode"}));
  EXPECT_EQ(r.blocks, std::vector<Block>{Block::Text{"Hi  there — ünïcode"}});
  EXPECT_EQ(r.stop_reason, "stop");
  EXPECT_EQ(r.input_tokens, 3u);
  EXPECT_EQ(r.output_tokens, 5u);
}

TEST_F(OpenAiTest, DoneWithoutNewlineIsNotSeen) {
  // The second chunk is valid JSON but its line never ends, so it is not applied. The body closes
  // in the normal way, and neither that nor the missing [DONE] is an error.
  server.push(ScriptedReply::events({data(content_chunk("one")), "data: " + content_chunk("two").dump()}));
  ChatRequest req = request();
  req.stream = [](std::string) {};
  EXPECT_EQ(openai::chat(http, base(), kKey, "gpt-5", req, true).blocks, std::vector<Block>{Block::Text{"one"}});
}

TEST_F(OpenAiTest, ErrorsAreNotRetried) {
  struct Case {
    ScriptedReply reply;
    std::string want;
  };
  // The detail is the message inside error when there is one, even an empty one. Where error is
  // only a string the whole body is shown instead, and a body that is not JSON shows as null.
  const std::vector<Case> cases = {
      {ScriptedReply::json(401, {{"error", {{"message", "Incorrect API key provided"}}}}), base() + " 401: Incorrect API key provided"},
      {ScriptedReply::json(500, {{"error", {{"message", ""}}}}), base() + " 500: "},
      {ScriptedReply::json(429, {{"error", "slow"}}), base() + R"( 429: {"error":"slow"})"},
      {ScriptedReply::text(404, "nope"), base() + " 404: null"},
  };
  // All replies are queued first. A retry would take the next case's reply, so the texts would
  // shift and the request count would no longer match.
  for (const auto& c : cases) server.push(c.reply);
  for (const auto& c : cases) EXPECT_EQ(failure(request()), c.want);
  EXPECT_EQ(server.requests().size(), cases.size());

  server.push(ScriptedReply::text(200, "not json"));
  // A 200 whose body is not JSON yields an empty response and no error.
  EXPECT_EQ(openai::chat(http, base(), kKey, "gpt-5", request(), true), ChatResponse{});
}

TEST_F(OpenAiTest, DroppedStreamFails) {
  // The connection breaks in the middle of a line. The text received so far is not returned as an
  // answer; the call fails.
  server.push(ScriptedReply::events({data(content_chunk("par")), "data: {\"cho"}, End::drop));
  ChatRequest req = request();
  req.stream = [](std::string) {};
  const std::string err = failure(req);
  // This message names the server address without the /v1 path, unlike the status errors, which
  // show the full base. Only the start is compared, as a reason may follow.
  EXPECT_TRUE(err.starts_with("the answer from " + server.base_url() + " broke off")) << err;
}
