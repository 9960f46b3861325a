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
// operation without its `arm` overload fails to compile. An arm that waits on the person takes the
// caller's `gone` as its third argument. The frame adds nothing around the arm: no lock, no event,
// no log line, no roll-back.
Json rpc(Tolvet engine, rpc::Rpc request, std::stop_token gone) {
  return std::visit(
      [&engine, &gone](auto&& record) -> Json {
        if constexpr (requires { arm(engine, std::move(record), gone); })
          return arm(engine, std::move(record), std::move(gone));
        else
          return arm(engine, std::move(record));
      },
      std::move(request));
}

Json rpc_json(Tolvet engine, const Json& request, std::stop_token gone) {
  rpc::Rpc decoded;
  try {
    decoded = rpc::decode(request);
  } catch (const Error& e) {
    throw Error("bad request: " + e.message());
  }
  return rpc(std::move(engine), std::move(decoded), std::move(gone));
}

}  // namespace tolvet::dispatch
