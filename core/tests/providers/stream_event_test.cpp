// The stream readers read text deltas without building a JSON tree. These tests hold that fast
// reading to the full parse: for every payload, odd ones included, both must leave the same
// assembled answer and pass on the same pieces of text.
#include "providers/anthropic_stream.hpp"
#include "base/utf8.hpp"
#include "providers/json_read.hpp"
#include "providers/openai.hpp"
#include "providers/stream_event.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace tolvet;
using namespace tolvet::providers;

namespace {

using Kind = EventScan::Kind;

TEST(EventScan, FindsWatchedPlacesAndTheirKinds) {
  // Results are read by the order of these paths: at(2) is the second element of "list". A string
  // steps into an object and a number into an array, counted from zero. The "a" inside "z" must
  // not be taken for the watched one at the top.
  EventScan scan{{"a"}, {"b", "c"}, {"list", std::size_t{1}}, {"n"}, {"neg"}, {"f"}};
  ASSERT_TRUE(scan.scan(R"({"a":"x","b":{"c":[1],"d":2},"list":[0,{"k":1},2],"n":7,"neg":-0,"f":1.5,"z":{"a":"no"}})"));
  EXPECT_EQ(scan.at(0).kind, Kind::text);
  EXPECT_EQ(scan.at(0).text, "x");
  EXPECT_EQ(scan.at(1).kind, Kind::array);
  EXPECT_EQ(scan.at(2).kind, Kind::object);
  EXPECT_EQ(scan.at(3).kind, Kind::whole);
  EXPECT_EQ(scan.at(3).whole, 7u);
  EXPECT_EQ(scan.at(4).kind, Kind::negative);  // "-0" is no whole number
  EXPECT_EQ(scan.at(5).kind, Kind::fraction);
  EXPECT_FALSE(scan.repeated());

  // A place whose parent is written twice counts as repeated, even when the place itself is not.
  ASSERT_TRUE(scan.scan(R"({"b":{"c":"first"},"b":{}})"));
  EXPECT_TRUE(scan.repeated());
  // A scan starts afresh.
  ASSERT_TRUE(scan.scan(R"({"a":"y"})"));
  EXPECT_FALSE(scan.repeated());
  EXPECT_EQ(scan.at(1).kind, Kind::absent);
  // An array position is not a member name.
  ASSERT_TRUE(scan.scan(R"({"list":{"1":"x"}})"));
  EXPECT_EQ(scan.at(2).kind, Kind::absent);
}

TEST(EventScan, RefusesWhatTheParserRefuses) {
  EventScan scan{{"a"}};
  // In turn: a document that ends early, text after a finished document, a bare word, and 129
  // nested arrays, one more than the 128 accepted below.
  for (std::string bad : {std::string("{\"a\":"), std::string("{\"a\":1} x"), std::string("nope"),
                          std::string(129, '[') + std::string(129, ']')})
    EXPECT_FALSE(scan.scan(bad)) << bad;
  EXPECT_TRUE(scan.scan(std::string(128, '[') + std::string(128, ']')));
}

// Whenever the reading straight from the text takes a document, the library's parser finds the
// same things in it: each watched place's kind, number, text and count, and repeats. Answers
// whether the quick reading took it.
bool expect_same_scan(EventScan& scan, const std::string& doc) {
  const bool quick = scan.scan_quick(doc);
  // Copied out, because the later scans reuse the same object and overwrite its places.
  std::vector<EventScan::Found> quick_found;
  // Six is the number of places the calling test watches; a scan built with another number needs
  // this bound changed, here and below.
  for (std::size_t i = 0; i < 6; ++i) quick_found.push_back(scan.at(i));
  const bool quick_repeated = scan.repeated();
  const bool library = scan.scan_by_library(doc);
  // What `scan` answers: the quick reading, else the library's.
  EXPECT_EQ(scan.scan(doc), library) << doc;
  // Declining a document is allowed, since scan then turns to the library.
  if (!quick) return false;
  // The quick reading may decline good JSON, but it must not take a document the library refuses.
  EXPECT_TRUE(library) << doc;
  EXPECT_EQ(quick_repeated, scan.repeated()) << doc;
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(quick_found[i].kind, scan.at(i).kind) << doc << " place " << i;
    EXPECT_EQ(quick_found[i].whole, scan.at(i).whole) << doc << " place " << i;
    EXPECT_EQ(quick_found[i].text, scan.at(i).text) << doc << " place " << i;
    EXPECT_EQ(quick_found[i].count, scan.at(i).count) << doc << " place " << i;
  }
  return true;
}

TEST(EventScan, ReadingStraightFromTheTextFindsWhatTheLibraryFinds) {
  // "delta" is watched both as a whole and through its "text", so one member has to fill two
  // places in a single pass.
  EventScan scan{{"type"}, {"index"}, {"delta", "text"}, {"list", std::size_t{1}}, {"n"}, {"delta"}};
  // The first four are ordinary events; they are picked by index below, so new rows belong after
  // them. The rest probe edges: halves of surrogate pairs, overlong and cut-off UTF-8, a byte
  // order mark, repeated names, and nesting around 64 and 128. The whole numbers sit on both sides
  // of the 64-bit limits: 18446744073709551615 is the largest unsigned value and
  // -9223372036854775808 the smallest signed one.
  std::vector<std::string> docs = {
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello"}})",
      R"( { "type" : "x" , "index" : 12 , "delta" : { "text" : "a\"b\\c\/d\b\f\n\r\t" } } )",
      "{\"type\":\"x\",\"delta\":{\"text\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"}}",
      R"({"delta":{"text":"\u00e9\u20ac\ud83d\ude00\u0000"}})",
      R"({"delta":{"text":"\ud83d"}})", R"({"delta":{"text":"\ude00"}})", R"({"delta":{"text":"\ud83dx"}})",
      R"({"delta":{"text":"\ud83d\u0041"}})", R"({"delta":{"text":"\u00g0"}})", R"({"delta":{"text":"\x"}})",
      "{\"delta\":{\"text\":\"tab\there\"}}", std::string("{\"delta\":{\"text\":\"nul") + '\0' + "here\"}}",
      "{\"delta\":{\"text\":\"\xc0\xaf\"}}", "{\"delta\":{\"text\":\"\xed\xa0\x80\"}}",
      "{\"delta\":{\"text\":\"\xf4\x90\x80\x80\"}}", "{\"delta\":{\"text\":\"\xe2\x82\"}}", "{\"delta\":{\"text\":\"\xff\"}}",
      "\xef\xbb\xbf{\"type\":\"bom\"}", R"({"type":"a","type":"b"})", R"({"delta":{"text":"a"},"delta":{}})",
      R"({"list":[0,{"k":1},2],"n":7})", R"({"list":[0,[1,2]],"n":-7})", R"({"list":{"1":"x"}})",
      R"({"n":0})", R"({"n":-0})", R"({"n":18446744073709551615})", R"({"n":18446744073709551616})",
      R"({"n":-9223372036854775808})", R"({"n":-9223372036854775809})", R"({"n":1.5})", R"({"n":1e3})",
      R"({"n":1E+3})", R"({"n":-2.5e-3})", R"({"n":1e400})", R"({"n":1e-400})", R"({"n":01})", R"({"n":-})",
      R"({"n":1.})", R"({"n":.5})", R"({"n":+1})", R"({"n":1e})", R"({"n":0x10})", R"({"n":Infinity})",
      R"({"n":NaN})", R"({"n":true})", R"({"n":false})", R"({"n":null})", R"({"n":nul})", R"({"n":tru})",
      R"({"n":[]})", R"({"n":{}})", R"({})", R"([])", R"("text")", R"(42)", R"(-1)", R"(null)", "", " ", "{",
      "}", R"({"a")", R"({"a":})", R"({"a":1,})", R"({"a":1}})", R"({"a":1} x)", R"({"a":1}  )", R"({a:1})",
      R"({'a':1})", R"([1,2,])", R"([1 2])", R"({"a":1 "b":2})", "{\"a\":1}\n", std::string("{\"a\":1}") + '\0', "/* c */{}",
      std::string(63, '[') + std::string(63, ']'), std::string(64, '[') + std::string(64, ']'),
      std::string(128, '[') + std::string(128, ']'), std::string(129, '[') + std::string(129, ']'),
      R"({"delta":)" + std::string(70, '[') + std::string(70, ']') + "}",
  };
  std::size_t taken = 0;
  // The answer is a bool, so each document taken by the quick reading adds one.
  for (const auto& doc : docs) taken += expect_same_scan(scan, doc);
  // The usual events and the plain documents above are read straight from the text.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(scan.scan_quick(docs[i])) << docs[i];
  // A quick reading that declined everything would pass each comparison, so a least number taken
  // is required.
  EXPECT_GE(taken, 30u);
  taken = 0;

  // Damaged copies of the usual events: bytes deleted, inserted, replaced and repeated.
  std::mt19937 rng(2121);
  // JSON's punctuation, digits and the letters of its literals, which often leave a document
  // nearly valid, then a control byte, DEL and loose bytes of UTF-8 sequences.
  const std::string alphabet = "{}[]\":,\\ 0123456789-+.eEtrufalsn\x01\x7f\xc3\xa9\xf0";
  for (int i = 0; i < 20000; ++i) {
    std::string doc = docs[static_cast<std::size_t>(rng() % 4)];
    const int edits = 1 + static_cast<int>(rng() % 3);
    // Deletions can empty the document, and a remainder by a size of zero would be undefined.
    for (int e = 0; e < edits && !doc.empty(); ++e) {
      const std::size_t at = rng() % doc.size();
      switch (rng() % 4) {
        case 0: doc.erase(at, 1); break;
        case 1: doc.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        case 2: doc[at] = alphabet[rng() % alphabet.size()]; break;
        // Repeats one to eight bytes in place, fewer at the end of the text: with "abc", position
        // 1 and length 2 the result is "abcbc".
        default: doc.insert(at, doc.substr(at, 1 + rng() % 8)); break;
      }
    }
    taken += expect_same_scan(scan, doc);
    // One bad copy is enough to look into; going on could print thousands of failures.
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GE(taken, 2000u);  // damaged copies that are still JSON are read straight too
}

// Anthropic: the reader against the assembler fed with fully parsed events.
struct AnthropicRun {
  Json message;
  std::vector<std::string> pieces;
  // Set when feed answers false in the reader's run, and at the error event in the reference run.
  bool stopped = false;
};

// Sends the payloads as one event-stream body in pieces of cut bytes. cut must be above zero, or
// the loop would not move on.
AnthropicRun anthropic_reader(const std::vector<std::string>& payloads, std::size_t cut) {
  AnthropicRun run;
  // The reader gets a pointer to this sender, so the sender is declared first and outlives it.
  DeltaSender sender = [&](std::string p) { run.pieces.push_back(std::move(p)); };
  anthropic::StreamReader reader(&sender);
  std::string body;
  // The same event name stands before each payload, so the reader has to take the kind of event
  // from the JSON. The blank line closes the event.
  for (const auto& p : payloads) body += "event: x\ndata: " + p + "\n\n";
  for (std::size_t at = 0; at < body.size() && !run.stopped; at += cut)
    run.stopped = !reader.feed(std::string_view(body).substr(at, cut));
  // finish runs even after a stop, so what was assembled before the error can be compared. It is
  // called on an rvalue, and the reader is not used again.
  run.message = std::move(reader).finish();
  return run;
}

// The slow path that sets the standard: each payload is parsed whole and given to the assembler,
// with no stream framing involved.
AnthropicRun anthropic_reference(const std::vector<std::string>& payloads) {
  AnthropicRun run;
  anthropic::Assembler assembler;
  for (const auto& p : payloads) {
    // Bytes that are not UTF-8 are repaired before parsing, since the parser would otherwise
    // refuse the whole event. Payloads that still do not parse are skipped and do not end the run.
    auto parsed = json::try_parse(utf8::lossy(p));
    if (!parsed) continue;
    // The error ends the run before the assembler sees it, so the delta after it in the table adds
    // nothing.
    if (json_read::at(*parsed, "type") == "error") {
      run.stopped = true;
      break;
    }
    // Events that carry no text to show give no piece but may still change the message.
    if (auto piece = assembler.event(*parsed)) run.pieces.push_back(*piece);
  }
  run.message = std::move(assembler).finish();
  return run;
}

// Order matters: the third row opens block 0 and is picked by its index below, and the first delta
// comes before any block is open. Among the deltas for block 0 are names written twice, a text
// that is a number, an index of -0 or 0.0, and a stray byte. Fast and full reading could easily
// part ways on these.
const std::vector<std::string> kAnthropicEvents = {
    R"({"type":"message_start","message":{"id":"m","usage":{"input_tokens":3}}})",
    R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"too early"}})",
    R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
    R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hello "}})",
    R"({"type":"content_block_delta","index":0,"delta":{"text":"wörld","type":"text_delta"}})",
    R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":""}})",
    R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":7}})",
    R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta"}})",
    R"({"type":"content_block_delta","index":-0,"delta":{"type":"text_delta","text":"minus zero"}})",
    R"({"type":"content_block_delta","index":0.0,"delta":{"type":"text_delta","text":"float index"}})",
    R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"},"delta":{"type":"text_delta"}})",
    R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"one","text":"two"}})",
    R"({"type":"content_block_delta","type":"ping","index":0,"delta":{"type":"text_delta","text":"shadowed"}})",
    R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"bad )" "\xff" R"( byte"}})",
    R"({"type":"content_block_delta","index":0,"delta":"text_delta"})",
    R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}} trailing)",
    R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"\u00e9\n"}})",
    R"({"type":"content_block_start","index":1,"content_block":{"type":"thinking","thinking":""}})",
    R"({"type":"content_block_delta","index":1,"delta":{"type":"thinking_delta","thinking":"hmm"}})",
    R"({"type":"content_block_delta","index":1,"delta":{"type":"signature_delta","signature":"sig"}})",
    R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"t","name":"ls","input":{}}})",
    R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"pa"}})",
    R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"th\":1}"}})",
    R"({"type":"content_block_stop","index":2})",
    R"({"type":"content_block_start","index":3,"content_block":{"type":"tool_use","id":"u","name":"ls"}})",
    R"({"type":"content_block_delta","index":3,"delta":{"type":"input_json_delta","partial_json":null}})",
    R"({"type":"content_block_stop","index":3})",
    R"({"type":"content_block_delta","index":99,"delta":{"type":"text_delta","text":"nowhere"}})",
    R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":9}})",
    R"({"type":"error","error":{"type":"overloaded_error"}})",
    R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"after the error"}})",
};

TEST(StreamReaderFastPath, AnthropicMatchesTheFullParseWhereverTheBodyIsCut) {
  const AnthropicRun expected = anthropic_reference(kAnthropicEvents);
  ASSERT_TRUE(expected.stopped);
  // A new row that yields text changes this number. Rows after the error event do not count.
  ASSERT_EQ(expected.pieces.size(), 5u);  // the table above must keep exercising the text path
  // One byte at a time cuts inside names, escapes and line ends; 1 << 20 is longer than the whole
  // body, so everything arrives in a single feed.
  for (std::size_t cut : {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{1 << 20}}) {
    const AnthropicRun got = anthropic_reader(kAnthropicEvents, cut);
    EXPECT_EQ(got.pieces, expected.pieces) << "cut " << cut;
    EXPECT_EQ(got.message, expected.message) << "cut " << cut;
    EXPECT_EQ(got.stopped, expected.stopped);
  }
  // Each event alone, too, so one odd event cannot hide behind another.
  for (const auto& ev : kAnthropicEvents) {
    // The opening row goes first, since a text delta for block 0 has nowhere to go without it.
    // Events for the other blocks then meet an unopened block, and both sides must treat that
    // alike.
    std::vector<std::string> pair = {kAnthropicEvents[2], ev};
    EXPECT_EQ(anthropic_reader(pair, 5).message, anthropic_reference(pair).message) << ev;
    EXPECT_EQ(anthropic_reader(pair, 5).pieces, anthropic_reference(pair).pieces) << ev;
  }
}

// OpenAI-compatible: the reader against `Chunks` fed with fully parsed chunks.
struct OpenAiRun {
  Json message;
  std::vector<std::string> pieces;
};

// The generator is passed by reference, so each round goes on with its sequence and cuts the body
// differently.
OpenAiRun openai_reader(const std::string& body, std::mt19937& rng) {
  OpenAiRun run;
  DeltaSender sender = [&](std::string p) { run.pieces.push_back(std::move(p)); };
  openai::StreamReader reader(&sender);
  std::uniform_int_distribution<std::size_t> size(1, 40);
  for (std::size_t at = 0; at < body.size();) {
    const std::size_t n = size(rng);
    // The last piece may be shorter than n, as substr stops at the end of the body. A false answer
    // ends the feeding, and finish still runs.
    if (!reader.feed(std::string_view(body).substr(at, n))) break;
    at += n;
  }
  run.message = std::move(reader).finish();
  return run;
}

TEST(StreamReaderFastPath, OpenAiMatchesTheFullParseInRandomPieces) {
  // The think tags open in one chunk and close in the next, so state has to carry over between
  // chunks. Other rows hold a second choice, "content" and "choices" written twice, "choices" as
  // an object with the key "0", and members of the wrong type.
  const std::vector<std::string> chunks = {
      R"({"id":"c","choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})",
      R"({"choices":[{"delta":{"content":"Hi "}}]})",
      R"({"choices":[{"delta":{"content":"<think>plan"}}]})",
      R"({"choices":[{"delta":{"content":"ning</think>  shown"}}]})",
      R"({"choices":[{"delta":{"content":"two"}},{"delta":{"content":"ignored second choice"}}]})",
      R"({"choices":[{"delta":{"content":"a","content":"b"}}]})",
      R"({"choices":[{"delta":{"content":"x"}}],"choices":[]})",
      R"({"choices":{"0":{"delta":{"content":"not an array"}}}})",
      R"({"choices":["not an object"]})",
      R"({"choices":[]})",
      R"({"choices":[{"delta":{"content":7}}]})",
      R"({"choices":[{"delta":{"content":"bad )" "\xc3" R"( byte"}}]})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call","function":{"name":"ls","arguments":"{}"}}]}}]})",
      R"({"choices":[{"delta":{"tool_calls":{"index":0}}}]})",
      R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":4}})",
      R"({"choices":[{"delta":{},"finish_reason":5}],"usage":"no object"})",
      "not json",
  };
  std::string body;
  OpenAiRun expected;
  openai::Chunks reference;
  for (const auto& c : chunks) {
    // These events end in CRLF, while the closing ones below end in a bare LF, so one body tests
    // both line endings.
    body += "data: " + c + "\r\n\r\n";
    auto parsed = json::try_parse(utf8::lossy(c));
    // The payload has already gone into the body, so the reader must pass over it just as the
    // reference does.
    if (!parsed) continue;
    if (auto piece = reference.chunk(*parsed)) expected.pieces.push_back(*piece);
  }
  // The reference is not given the chunk after [DONE], so a reader that still passed it on would
  // differ in both pieces and message.
  body += "data: [DONE]\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"after done\"}}]}\n\n";
  expected.message = std::move(reference).finish();
  // Guards against two empty lists agreeing with each other.
  ASSERT_GE(expected.pieces.size(), 4u);

  // A fixed seed repeats the same cuts on one platform; the distribution's results may differ
  // between standard libraries.
  std::mt19937 rng(20261213);
  for (int round = 0; round < 20; ++round) {
    const OpenAiRun got = openai_reader(body, rng);
    EXPECT_EQ(got.pieces, expected.pieces);
    EXPECT_EQ(got.message, expected.message);
  }
}

}  // namespace
