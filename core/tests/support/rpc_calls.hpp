#pragma once

#include "base/error.hpp"
#include "base/json.hpp"
#include "dispatch/rpc.hpp"
#include "engine/engine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tolvet::testing {

// Runs one request given as JSON text through the request channel and answers its value.
inline Json call(Tolvet& t, std::string_view request) { return dispatch::rpc_json(t, json::parse(request)); }

// Runs one request that must fail and answers the error text the channel shows.
inline std::string refusal(Tolvet& t, std::string_view request) {
  try {
    Json v = call(t, request);
    ADD_FAILURE() << request << " answered " << v.dump();
    return {};
  } catch (const Error& e) {
    return e.text();
  }
}

}  // namespace tolvet::testing
