#pragma once

// The request channel's request type: every action of the desktop page and of a phone is one
// JSON value, decoded here into one `Rpc`, or refused with the message shown after "bad request: ".

#include "base/json.hpp"
#include "rpc/ops.hpp"

#include "rpc/agents.hpp"
#include "rpc/backup.hpp"
#include "rpc/chats.hpp"
#include "rpc/connectors.hpp"
#include "rpc/construction.hpp"
#include "rpc/economy.hpp"
#include "rpc/messages.hpp"
#include "rpc/phone.hpp"
#include "rpc/plans.hpp"
#include "rpc/queue.hpp"
#include "rpc/settings.hpp"
#include "rpc/settlement.hpp"
#include "rpc/trade.hpp"
#include "rpc/workspace.hpp"

#include <cstddef>
#include <optional>
#include <string_view>
#include <variant>

namespace tolvet::rpc {

// The operations; an operation's number is its position here plus one.
enum class Op : unsigned char {
#define TOLVET_RPC_OP_ENUM(wire, Record) wire,
  TOLVET_RPC_OPERATIONS(TOLVET_RPC_OP_ENUM)
#undef TOLVET_RPC_OP_ENUM
};

namespace detail {
template <class Head, class... Records>
using VariantAfter = std::variant<Records...>;
}  // namespace detail

// One alternative per operation, in the order of `Op`.
#define TOLVET_RPC_OP_TYPE(wire, Record) , Record
using Rpc = detail::VariantAfter<void TOLVET_RPC_OPERATIONS(TOLVET_RPC_OP_TYPE)>;
#undef TOLVET_RPC_OP_TYPE

inline constexpr std::size_t kOperationCount = std::variant_size_v<Rpc>;

// Decodes one parsed request. Throws tolvet::Error whose message is the refusal; callers answer it
// with "bad request: " followed by that message.
Rpc decode(const Json& request);

Op op_of(const Rpc& request);
int op_number(Op op);  // 1 to 144
std::string_view wire_name(Op op);
std::string_view record_name(Op op);
std::optional<Op> op_named(std::string_view wire);

// The decoded request as JSON: "op" and every member by its wire name, none as null, and every
// secret as "(secret)".
Json to_json(const Rpc& request);

}  // namespace tolvet::rpc
