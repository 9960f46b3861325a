/*
 * Times the decoding of single requests that are already JSON values, from a bare op to a list of
 * 40 spots. One function serves each case: it parses the captured text once, then decodes the same
 * value over and over, taking an error thrown by the decoder as an outcome to be timed like a
 * result.
 */
#include "base/error.hpp"
#include "base/json.hpp"
#include "rpc/rpc.hpp"

#include <benchmark/benchmark.h>

namespace {

using tolvet::Json;

void decode(benchmark::State& state, const char* text) {
  // Parsed outside the loop, so the figures leave out the cost of reading JSON text.
  const Json request = tolvet::json::parse(text);
  for (auto _ : state) {
    // Within the loop, so that a refusal costs its throw and catch in each iteration and the loop
    // still runs to its end. An exception of a type other than `tolvet::Error` is not caught here.
    try {
      benchmark::DoNotOptimize(tolvet::rpc::decode(request));
    } catch (const tolvet::Error& e) {
      benchmark::DoNotOptimize(e.message().size());
    }
  }
}

BENCHMARK_CAPTURE(decode, snapshot, R"({"op": "snapshot"})");
BENCHMARK_CAPTURE(decode, say, R"({"op": "say", "agent_id": 3, "text": "look at the mill", "attachments": [1, 2]})");
BENCHMARK_CAPTURE(decode, save_settings, R"({"op": "save_settings", "patch": {"theme": "ledger", "daily_budget": 5}})");
// Adjacent raw strings join into one text with no line breaks between them. It holds 20 spots as
// arrays of five, then 20 as objects, so both forms weigh in the one figure.
BENCHMARK_CAPTURE(decode, place_existing_40,
                  R"({"op": "place_existing", "auto": true, "spots": [)"
                  R"(["bench",null,1,2,0],["bench",null,1,2,0],["bench",null,1,2,0],["bench",null,1,2,0],)"
                  R"(["bench",null,1,2,0],["bench",null,1,2,0],["bench",null,1,2,0],["bench",null,1,2,0],)"
                  R"(["bench",null,1,2,0],["bench",null,1,2,0],["bench",null,1,2,0],["bench",null,1,2,0],)"
                  R"(["bench",null,1,2,0],["bench",null,1,2,0],["bench",null,1,2,0],["bench",null,1,2,0],)"
                  R"(["bench",null,1,2,0],["bench",null,1,2,0],["bench",null,1,2,0],["bench",null,1,2,0],)"
                  R"({"thing":"cottage","agent_id":1,"x":1,"z":2},{"thing":"cottage","agent_id":1,"x":1,"z":2},)"
                  R"({"thing":"cottage","agent_id":1,"x":1,"z":2},{"thing":"cottage","agent_id":1,"x":1,"z":2},)"
                  R"({"thing":"cottage","agent_id":1,"x":1,"z":2},{"thing":"cottage","agent_id":1,"x":1,"z":2},)"
                  R"({"thing":"cottage","agent_id":1,"x":1,"z":2},{"thing":"cottage","agent_id":1,"x":1,"z":2},)"
                  R"({"thing":"cottage","agent_id":1,"x":1,"z":2},{"thing":"cottage","agent_id":1,"x":1,"z":2},)"
                  R"({"thing":"cottage","agent_id":1,"x":1,"z":2},{"thing":"cottage","agent_id":1,"x":1,"z":2},)"
                  R"({"thing":"cottage","agent_id":1,"x":1,"z":2},{"thing":"cottage","agent_id":1,"x":1,"z":2},)"
                  R"({"thing":"cottage","agent_id":1,"x":1,"z":2},{"thing":"cottage","agent_id":1,"x":1,"z":2},)"
                  R"({"thing":"cottage","agent_id":1,"x":1,"z":2},{"thing":"cottage","agent_id":1,"x":1,"z":2},)"
                  R"({"thing":"cottage","agent_id":1,"x":1,"z":2},{"thing":"cottage","agent_id":1,"x":1,"z":2}]})");
// Differs from the `snapshot` case by its capital S alone.
BENCHMARK_CAPTURE(decode, refused_unknown_op, R"({"op": "Snapshot"})");
// In a raw string the escape reaches the JSON parser as written, which turns it into a no-break
// space: the id is then text.
BENCHMARK_CAPTURE(decode, refused_wrong_kind, R"({"op": "select_tolvet", "tolvet_id": "a\u00a0b"})");

}  // namespace
