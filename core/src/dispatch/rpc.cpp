#include "dispatch/rpc.hpp"

#include "base/error.hpp"
#include "sandbox/allow.hpp"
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

namespace {

rpc::Rpc decoded(const Json& request) {
  try {
    return rpc::decode(request);
  } catch (const Error& e) {
    throw Error("bad request: " + e.message());
  }
}

Answer written(const OJson& v) { return Answer(std::make_shared<const std::string>(json::dump(v))); }

}  // namespace

Json rpc_json(Tolvet engine, const Json& request, std::stop_token gone) {
  return rpc(std::move(engine), decoded(request), std::move(gone));
}

Answer answer(Tolvet engine, rpc::Rpc request, std::stop_token gone) {
  if (std::holds_alternative<rpc::TerminalLog>(request)) return written(terminal_log(engine));
  if (std::holds_alternative<rpc::AllowRules>(request)) return written(allow::listed(engine, engine.current_tolvet()));
  if (auto* run = std::get_if<rpc::TerminalRun>(&request)) {
    OJson line;
    to_json(line, terminal_run(engine, std::move(*run)));
    return written(line);
  }
  return rpc(std::move(engine), std::move(request), std::move(gone));
}

Answer answer_json(Tolvet engine, const Json& request, std::stop_token gone) {
  return answer(std::move(engine), decoded(request), std::move(gone));
}

}  // namespace tolvet::dispatch
