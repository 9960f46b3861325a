#include "dispatch/rpc.hpp"

#include "base/error.hpp"

#include <string>
#include <type_traits>
#include <variant>

namespace tolvet::dispatch {

Json rpc(Tolvet engine, rpc::Rpc request) {
  const rpc::Op op = rpc::op_of(request);
  return std::visit(
      [&](auto&& r) -> Json {
        (void)r;
        throw Error(std::string(rpc::wire_name(op)) + " is not available yet");
      },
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
