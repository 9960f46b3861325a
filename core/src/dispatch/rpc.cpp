#include "dispatch/rpc.hpp"

#include "base/error.hpp"
#include "dispatch/accounts.hpp"
#include "dispatch/agents.hpp"
#include "dispatch/allow.hpp"
#include "dispatch/backup.hpp"
#include "dispatch/cloud.hpp"
#include "dispatch/connectors.hpp"
#include "dispatch/construction.hpp"
#include "dispatch/files.hpp"
#include "dispatch/friends.hpp"
#include "dispatch/messages.hpp"
#include "dispatch/petitions.hpp"
#include "dispatch/phone.hpp"
#include "dispatch/projects.hpp"
#include "dispatch/queue.hpp"
#include "dispatch/service.hpp"
#include "dispatch/settings.hpp"
#include "dispatch/settlement.hpp"
#include "dispatch/terminal.hpp"
#include "dispatch/trade.hpp"
#include "dispatch/village.hpp"

#include <utility>
#include <variant>

namespace tolvet::dispatch {

// One arm per operation, chosen by overload on the request's record; there is no fallback, so an
// operation without its `arm` overload fails to compile. The frame adds nothing around the arm: no
// lock, no event, no log line, no roll-back.
Json rpc(Tolvet engine, rpc::Rpc request) {
  return std::visit([&engine](auto&& record) -> Json { return arm(engine, std::move(record)); },
                    std::move(request));
}

Json rpc_json(Tolvet engine, const Json& request) {
  rpc::Rpc decoded;
  try {
    decoded = rpc::decode(request);
  } catch (const Error& e) {
    throw Error("bad request: " + e.message());
  }
  return rpc(std::move(engine), std::move(decoded));
}

}  // namespace tolvet::dispatch
