#pragma once

// How long an operation's arm may take, for callers that run requests on shared threads (the
// bridge): quick ones read or write the store and answer; slow ones wait on something outside the
// process (the network, a program or converter, the person at a file chooser) or read or write a
// whole file or archive. Snapshot counts as quick: it is the page's first and most frequent
// request, and its answer is mostly kept text.

#include "rpc/rpc.hpp"

#include <string_view>

namespace tolvet::dispatch {

enum class Pace { quick, slow };

Pace pace(rpc::Op op);

// The pace of a request by its operation's wire name; a name that is no operation (the bridge's
// own "whoami", "unpair_self" and passkey operations, or a bad request) is quick.
Pace pace(std::string_view op);

}  // namespace tolvet::dispatch
