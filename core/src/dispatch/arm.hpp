#pragma once

// What every arm of the request dispatch shares. Each request family has a header here that
// declares one overload `Json arm(Tolvet&, rpc::Record&&)` per operation; `dispatch::rpc` visits
// the decoded request and calls the overload for its record, so an operation without an arm does
// not compile. Adding an arm means editing its family's .cpp file only.
//
// An arm answers one JSON value: `{}` for an operation that only does something, an object with one
// member per reported value, a record or list as its JSON form, `null` for an absent optional
// record. It throws tolvet::Error for the user; what it changed before the error stays changed.

#include "base/error.hpp"
#include "base/json.hpp"
#include "engine/engine.hpp"
#include "rpc/rpc.hpp"
