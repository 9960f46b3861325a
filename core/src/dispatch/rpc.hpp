#pragma once

// The request channel seen from the engine: one decoded request in, one JSON value out.

#include "base/json.hpp"
#include "engine/engine.hpp"
#include "rpc/rpc.hpp"

#include <memory>
#include <stop_token>
#include <string>

namespace tolvet::dispatch {

// An answer as a transport writes it out: the value, or, where its objects keep their members in an
// order of their own (the terminal's lines, the listed rules), the text already written.
struct Answer {
  Answer(Json v) : value(std::move(v)) {}
  explicit Answer(std::shared_ptr<const std::string> written) : text(std::move(written)) {}
  Json value;
  std::shared_ptr<const std::string> text;
};

// Runs one decoded request against the engine on the caller's thread and answers one JSON value
// (every object sorted by member name; non-finite numbers as null). Throws tolvet::Error; callers
// show `Error::text()` (the message and its causes joined by ": "). `gone` stops when the caller
// has gone (the page closed or reloaded): what waits on the person for it, such as the file
// chooser, is closed then.
Json rpc(Tolvet engine, rpc::Rpc request, std::stop_token gone = {});

// Decodes `request` and runs it. A request that cannot be decoded throws Error("bad request: " +
// the decoder's message) with no causes.
Json rpc_json(Tolvet engine, const Json& request, std::stop_token gone = {});

// As `rpc` and `rpc_json`, for the transports: the terminal's lines and the listed rules written with
// their members in their own order, every other answer as `rpc` gives it.
Answer answer(Tolvet engine, rpc::Rpc request, std::stop_token gone = {});
Answer answer_json(Tolvet engine, const Json& request, std::stop_token gone = {});

}  // namespace tolvet::dispatch
