/*
 * Checks how a streamed answer is put back together at two levels. The assembler takes parsed
 * events one at a time, hands back newly visible text and builds the final message; the reader
 * takes raw bytes, splits them into events, and passes text on to an optional sender. Both are
 * emptied by finish on an rvalue, so that call comes last. The small builders at the top make the
 * events, and the longest test replays one transcript cut at every possible byte.
 */
#include "providers/anthropic_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using tolvet::Json;
using tolvet::providers::anthropic::Assembler;
using tolvet::providers::anthropic::StreamReader;

namespace {

// Writes one complete event. dump() escapes line breaks inside strings, so the JSON fits one data
// line, and the empty line at the end is what makes the reader apply the event.
std::string sse(const Json& ev) {
  return "event: " + ev.value("type", std::string("x")) + "\ndata: " + ev.dump() + "\n\n";
}

Json start_text(int index) {
  return {{"type", "content_block_start"}, {"index", index}, {"content_block", {{"type", "text"}, {"text", ""}}}};
}
Json text_delta(int index, const std::string& text) {
  return {{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "text_delta"}, {"text", text}}}};
}
// The part is a string, not JSON in its own right: it may break off in the middle of a key and
// only makes sense joined to its neighbours.
Json json_delta(int index, const std::string& part) {
  return {{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "input_json_delta"}, {"partial_json", part}}}};
}
Json stop(int index) { return {{"type", "content_block_stop"}, {"index", index}}; }
Json start_tool(int index, Json input = Json::object()) {
  return {{"type", "content_block_start"},
          {"index", index},
          {"content_block", {{"type", "tool_use"}, {"id", "tu_1"}, {"name", "read"}, {"input", input}}}};
}
// Its usage has values a later message_delta can replace (output_tokens), leave alone
// (input_tokens) or send as null (cache_read_input_tokens), so the merge rule shows for all three.
Json message_start() {
  return {{"type", "message_start"},
          {"message",
           {{"id", "msg_1"},
            {"model", "claude-haiku-5-5"},
            {"content", Json::array()},
            {"usage", {{"input_tokens", 12}, {"output_tokens", 1}, {"cache_read_input_tokens", 7}}}}}};
}

}  // namespace

TEST(Assembler, TextMessageKeepsStartUsageAndReturnsEachPiece) {
  Assembler a;
  std::vector<std::optional<std::string>> got;
  for (const Json& ev : {message_start(), start_text(0), text_delta(0, "Hel"), text_delta(0, "lo"), stop(0),
                         Json{{"type", "message_delta"},
                              {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                              {"usage", {{"output_tokens", 5}, {"cache_read_input_tokens", nullptr}}}},
                         Json{{"type", "message_stop"}}})
    got.push_back(a.event(ev));
  // One entry for each event, in order: the two text deltas return their piece, while starts,
  // stops and message events return nothing.
  const std::vector<std::optional<std::string>> want = {std::nullopt, std::nullopt, "Hel", "lo",
                                                        std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(got, want);
  Json msg = std::move(a).finish();
  EXPECT_EQ(msg["content"], Json::parse(R"([{"type":"text","text":"Hello"}])"));
  EXPECT_EQ(msg["stop_reason"], "end_turn");
  // The null from the delta is stored here, unlike a null inside usage, which is skipped.
  EXPECT_TRUE(msg["stop_sequence"].is_null());
  // Input counts from the start stay; a null usage member does not wipe the earlier value.
  EXPECT_EQ(msg["usage"], Json::parse(R"({"input_tokens":12,"output_tokens":5,"cache_read_input_tokens":7})"));
  EXPECT_EQ(msg["id"], "msg_1");
}

TEST(Assembler, ToolInputFromPartialJson) {
  struct Case {
    const char* name;
    std::vector<std::string> parts;
    Json start_input;
    Json want;
  };
  // The parts are joined before parsing: {"pa and th": "a"} become {"path": "a"}. With no parts
  // the input from the start event stands. Once parts have come, that input is gone, so text that
  // is broken or blank ends as an empty object, not as the start value.
  const std::vector<Case> cases = {
      {"split object", {"{\"pa", "th\": \"a\"}"}, Json::object(), Json{{"path", "a"}}},
      {"never streamed", {}, Json{{"given", 1}}, Json{{"given", 1}}},
      {"not JSON", {"{\"path\": "}, Json::object(), Json::object()},
      {"only white space", {"  ", "\n"}, Json{{"given", 1}}, Json::object()},
  };
  for (const auto& c : cases) {
    Assembler a;
    a.event(start_tool(0, c.start_input));
    // Tool input is never returned as text to show, whatever the parts hold.
    for (const auto& p : c.parts) EXPECT_FALSE(a.event(json_delta(0, p)));
    a.event(stop(0));
    Json msg = std::move(a).finish();
    EXPECT_EQ(msg["content"][0]["input"], c.want) << c.name;
    EXPECT_EQ(msg["content"][0]["name"], "read") << c.name;
  }
}

TEST(Assembler, IndexesGapsAndStrayEvents) {
  Assembler a;
  a.event(start_text(0));
  // Skipping index 1 leaves an empty slot there, so a delta for it must be ignored just as one
  // past the end is.
  a.event(start_text(2));
  EXPECT_FALSE(a.event(text_delta(1, "never started")));
  EXPECT_FALSE(a.event(text_delta(5, "past the end")));
  // An empty piece returns nothing, not an empty string, so a caller is not handed text that adds
  // nothing.
  EXPECT_FALSE(a.event(text_delta(0, "")));
  EXPECT_EQ(a.event(text_delta(2, "two")), "two");
  EXPECT_FALSE(a.event(Json{{"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "untyped"}}}}));
  EXPECT_FALSE(a.event(Json{{"type", "ping"}}));
  // An event that is not even an object must be passed over without throwing.
  EXPECT_FALSE(a.event(Json::array()));
  Json msg = std::move(a).finish();
  // No message_start: only "content"; the null slot 1 is left out.
  EXPECT_EQ(msg, Json::parse(R"({"content":[{"type":"text","text":""},{"type":"text","text":"two"}]})"));
}

TEST(Assembler, IndexFarBeyondTheBoundIsIgnored) {
  Assembler a;
  a.event(start_text(0));
  // Slots are addressed by index, so taking this one at its word would mean room for four billion
  // blocks.
  a.event(Json{{"type", "content_block_start"}, {"index", 4'000'000'000ULL}, {"content_block", {{"type", "text"}}}});
  // The bound is exclusive: kMaxBlocks itself is the first index refused.
  a.event(Json{{"type", "content_block_start"}, {"index", Assembler::kMaxBlocks}, {"content_block", {{"type", "text"}}}});
  // A negative index must be turned away before it can become a huge unsigned one.
  a.event(Json{{"type", "content_block_start"}, {"index", -1}, {"content_block", {{"type", "text"}}}});
  EXPECT_EQ(std::move(a).finish()["content"].size(), 1u);
}

TEST(Assembler, ThinkingSignatureCitationsAndTransformations) {
  Assembler a;
  a.event(message_start());
  a.event(Json{{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "thinking"}, {"thinking", ""}}}});
  // Thinking is gathered into the block but not returned, so it reaches the final message without
  // being shown as answer text.
  EXPECT_FALSE(a.event(Json{{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "thinking_delta"}, {"thinking", "let me "}}}}));
  EXPECT_FALSE(a.event(Json{{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "thinking_delta"}, {"thinking", "see"}}}}));
  EXPECT_FALSE(a.event(Json{{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "signature_delta"}, {"signature", "sig=="}}}}));
  a.event(stop(0));
  a.event(start_text(1));
  // The text block started without a citations member; the first delta creates the list and the
  // second appends to it.
  a.event(Json{{"type", "content_block_delta"}, {"index", 1}, {"delta", {{"type", "citations_delta"}, {"citation", {{"n", 1}}}}}});
  a.event(Json{{"type", "content_block_delta"}, {"index", 1}, {"delta", {{"type", "citations_delta"}, {"citation", {{"n", 2}}}}}});
  // This member sits beside delta, not inside it, and still has to end up at the top level of the
  // message.
  a.event(Json{{"type", "message_delta"}, {"delta", Json::object()}, {"input_transformations", {{{"type", "thinking_dropped"}}}}});
  Json msg = std::move(a).finish();
  EXPECT_EQ(msg["content"][0], Json::parse(R"({"type":"thinking","thinking":"let me see","signature":"sig=="})"));
  EXPECT_EQ(msg["content"][1]["citations"], Json::parse(R"([{"n":1},{"n":2}])"));
  EXPECT_EQ(msg["input_transformations"].size(), 1u);
}

namespace {

// A whole streamed answer as the API sends it: event lines, a ping, CRLF line ends inside one
// event, a comment, a data line that is not JSON, multi-byte text and a tool call.
std::string transcript() {
  std::string s = sse(message_start());
  s += ": keep-alive comment\n\n";
  s += sse({{"type", "ping"}});
  s += sse(start_text(0));
  s += sse(text_delta(0, "Grüß "));
  // Header and data lines end in CRLF while the closing empty line is a bare LF, so both line ends
  // must work within one event.
  s += "event: content_block_delta\r\ndata: " + text_delta(0, "dich — 日本 🙂").dump() + "\r\n\n";
  // Broken JSON costs only its own event; the ones after it still count.
  s += "data: {not json\n\n";
  s += sse(stop(0));
  s += sse(start_tool(1));
  // The path is split between two events right after a two-byte letter, so byte cuts can also fall
  // inside tool input.
  s += sse(json_delta(1, "{\"path\": \"ä/"));
  s += sse(json_delta(1, "b.txt\"}"));
  s += sse(stop(1));
  s += sse({{"type", "message_delta"}, {"delta", {{"stop_reason", "tool_use"}}}, {"usage", {{"output_tokens", 9}}}});
  s += sse({{"type", "message_stop"}});
  return s;
}

// Keeps the pieces apart as well as joined, so that a change in how text is split shows even when
// the sum is the same.
struct Fed {
  Json message;
  std::string text;
  std::vector<std::string> pieces;
};

// Cuts are byte offsets that must rise and stay within the text: cut - from is unsigned and would
// wrap otherwise. An empty list feeds the whole body at once.
Fed feed_in_parts(const std::string& all, const std::vector<std::size_t>& cuts) {
  Fed out;
  // The reader is given a pointer to this, so the sender is declared first and outlives it.
  tolvet::providers::DeltaSender sender = [&](std::string piece) {
    out.text += piece;
    out.pieces.push_back(piece);
  };
  StreamReader reader(&sender);
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    EXPECT_TRUE(reader.feed(std::string_view(all).substr(from, cut - from)));
    from = cut;
  }
  EXPECT_TRUE(reader.feed(std::string_view(all).substr(from)));
  EXPECT_FALSE(reader.error());
  out.message = std::move(reader).finish();
  return out;
}

}  // namespace

TEST(StreamReader, SameAnswerWhereverTheBodyIsCut) {
  const std::string all = transcript();
  const Fed whole = feed_in_parts(all, {});
  EXPECT_EQ(whole.text, "Grüß dich — 日本 🙂");
  // One piece for each text delta. How the bytes arrived must not change that.
  EXPECT_EQ(whole.pieces, (std::vector<std::string>{"Grüß ", "dich — 日本 🙂"}));
  EXPECT_EQ(whole.message["content"][1]["input"], Json::parse(R"({"path":"ä/b.txt"})"));
  EXPECT_EQ(whole.message["stop_reason"], "tool_use");
  EXPECT_EQ(whole.message["usage"]["output_tokens"], 9);

  // Runs from 1 to size - 1 so both halves have bytes. Some cuts fall between CR and LF, inside
  // "data:" and inside a multi-byte character.
  for (std::size_t cut = 1; cut < all.size(); ++cut) {
    const Fed two = feed_in_parts(all, {cut});
    ASSERT_EQ(two.message, whole.message) << "cut at byte " << cut;
    ASSERT_EQ(two.pieces, whole.pieces) << "cut at byte " << cut;
  }
  // Cutting n bytes into single ones takes n - 1 cuts, at 1, 2 and so on up to n - 1.
  std::vector<std::size_t> every(all.size() - 1);
  for (std::size_t i = 0; i < every.size(); ++i) every[i] = i + 1;
  const Fed bytes = feed_in_parts(all, every);
  EXPECT_EQ(bytes.message, whole.message);
  EXPECT_EQ(bytes.pieces, whole.pieces);
}

TEST(StreamReader, ErrorEventStopsReadingAndRemembersText) {
  std::vector<std::string> pieces;
  tolvet::providers::DeltaSender sender = [&](std::string p) { pieces.push_back(p); };
  StreamReader reader(&sender);
  EXPECT_TRUE(reader.feed(sse(message_start()) + sse(start_text(0))));
  // A text block has started, but with an empty string, which does not count as text produced.
  EXPECT_FALSE(reader.produced_text());
  const std::string error =
      sse({{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}});
  // All three events arrive in one call: the text before the error is delivered, the error makes
  // feed return false, and the text behind it is dropped.
  EXPECT_FALSE(reader.feed(sse(text_delta(0, "Hi")) + error + sse(text_delta(0, "after the error"))));
  EXPECT_TRUE(reader.produced_text());
  ASSERT_TRUE(reader.error());
  EXPECT_EQ((*reader.error())["error"]["type"], "overloaded_error");
  EXPECT_EQ(pieces, std::vector<std::string>{"Hi"});
  // The failure sticks, so a later feed is refused and sends nothing.
  EXPECT_FALSE(reader.feed(sse(text_delta(0, "more"))));
  EXPECT_EQ(pieces, std::vector<std::string>{"Hi"});
}

TEST(StreamReader, WithoutSenderAndWithoutClosingBlankLine) {
  StreamReader reader;
  // The data line is whole and has its line end, yet an event needs the empty line after it. Being
  // unfinished is no error, so feed still returns true.
  EXPECT_TRUE(reader.feed(sse(start_text(0)) + "data: " + text_delta(0, "lost").dump() + "\n"));
  // The last event never got its blank line, so it is not applied.
  EXPECT_EQ(std::move(reader).finish()["content"][0]["text"], "");
}
