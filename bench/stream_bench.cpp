// Cost of stream assembly per server-sent event, for a long streamed answer fed in network-sized
// pieces, with a sender that takes every piece of text.
#include "providers/anthropic_stream.hpp"
#include "providers/openai.hpp"

#include <benchmark/benchmark.h>

#include <string>

using tolvet::Json;

namespace {

// The count of text deltas in both bodies and the item count of every benchmark, so the per-item
// figures compare directly.
constexpr int kDeltas = 10'000;
constexpr std::size_t kPiece = 1400;  // about one TCP segment

std::string anthropic_answer() {
  // The event name is read from the object's own "type", so the two cannot disagree.
  const auto sse = [](const Json& ev) { return "event: " + ev["type"].get<std::string>() + "\ndata: " + ev.dump() + "\n\n"; };
  std::string s = sse({{"type", "message_start"},
                       {"message", {{"id", "msg"}, {"model", "claude-haiku-5-5"}, {"usage", {{"input_tokens", 900}}}}}});
  s += sse({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
  for (int i = 0; i < kDeltas; ++i)
    s += sse({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "some words, ünï "}}}});
  s += sse({{"type", "content_block_stop"}, {"index", 0}});
  s += sse({{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}, {"usage", {{"output_tokens", 4000}}}});
  s += sse({{"type", "message_stop"}});
  return s;
}

std::string openai_answer() {
  std::string s;
  // The extra pair of braces around the delta object makes "choices" an array of one object.
  for (int i = 0; i < kDeltas; ++i) s += "data: " + Json{{"choices", {{{"delta", {{"content", "some words, ünï "}}}}}}}.dump() + "\n\n";
  return s + "data: [DONE]\n\n";
}

template <typename Reader>
void feed(benchmark::State& state, const std::string& body) {
  std::size_t chars = 0;
  // Runs for each piece of text the reader sends, adding up over all iterations; the total is
  // handed to DoNotOptimize so this work is kept.
  tolvet::providers::DeltaSender sender = [&](std::string piece) { chars += piece.size(); };
  for (auto _ : state) {
    // Each iteration needs a new reader, because finish() is called on an rvalue and uses it up.
    Reader reader(&sender);
    // Cuts fall at byte counts, so a piece can end inside an event or a two-byte "ü". The last
    // piece is shorter: 3000 bytes go in as 1400, 1400 and 200.
    for (std::size_t at = 0; at < body.size(); at += kPiece) reader.feed(std::string_view(body).substr(at, kPiece));
    Json done = std::move(reader).finish();
    benchmark::DoNotOptimize(done);
  }
  // Only deltas count as items: the five framing events of the Anthropic body and the closing
  // [DONE] of the OpenAI one are timed but not counted.
  state.SetItemsProcessed(state.iterations() * kDeltas);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
  benchmark::DoNotOptimize(chars);
}

// The floor under any reader: cutting the same body into events at blank lines, nothing else.
void BM_BareEventSplit(benchmark::State& state) {
  static const std::string body = anthropic_answer();
  for (auto _ : state) {
    std::size_t events = 0;
    tolvet::providers::StreamBuffer buffer;
    for (std::size_t at = 0; at < body.size(); at += kPiece) {
      // A piece can complete several events or none, so events are taken until the buffer has no
      // whole one left; the rest waits for the next piece.
      buffer.append(std::string_view(body).substr(at, kPiece));
      while (auto ev = buffer.take_raw("\n\n")) events += ev->size() > 0;
    }
    benchmark::DoNotOptimize(events);
  }
  state.SetItemsProcessed(state.iterations() * kDeltas);
}

// Reads the same text as the bare split, so the difference between the two is the reader's own
// cost.
void BM_AnthropicStream(benchmark::State& state) {
  static const std::string body = anthropic_answer();
  feed<tolvet::providers::anthropic::StreamReader>(state, body);
}

void BM_OpenAiStream(benchmark::State& state) {
  static const std::string body = openai_answer();
  feed<tolvet::providers::openai::StreamReader>(state, body);
}

}  // namespace

// One iteration is a whole answer: 1 ms here means 100 ns per delta.
BENCHMARK(BM_BareEventSplit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnthropicStream)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenAiStream)->Unit(benchmark::kMillisecond);
