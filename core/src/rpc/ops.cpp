#include "rpc/rpc.hpp"

#include <array>
#include <unordered_map>

namespace tolvet::rpc {

namespace {

constexpr std::array<std::string_view, kOperationCount> kWireNames = {
#define TOLVET_RPC_OP_WIRE(wire, Record) #wire,
    TOLVET_RPC_OPERATIONS(TOLVET_RPC_OP_WIRE)
#undef TOLVET_RPC_OP_WIRE
};

constexpr std::array<std::string_view, kOperationCount> kRecordNames = {
#define TOLVET_RPC_OP_RECORD(wire, Record) #Record,
    TOLVET_RPC_OPERATIONS(TOLVET_RPC_OP_RECORD)
#undef TOLVET_RPC_OP_RECORD
};

}  // namespace

Op op_of(const Rpc& request) { return static_cast<Op>(request.index()); }

int op_number(Op op) { return static_cast<int>(op) + 1; }

std::string_view wire_name(Op op) { return kWireNames[static_cast<std::size_t>(op)]; }

std::string_view record_name(Op op) { return kRecordNames[static_cast<std::size_t>(op)]; }

std::optional<Op> op_named(std::string_view wire) {
  static const std::unordered_map<std::string_view, Op> by_name = [] {
    std::unordered_map<std::string_view, Op> map;
    for (std::size_t i = 0; i < kWireNames.size(); ++i) map.emplace(kWireNames[i], static_cast<Op>(i));
    return map;
  }();
  auto it = by_name.find(wire);
  if (it == by_name.end()) return std::nullopt;
  return it->second;
}

}  // namespace tolvet::rpc
