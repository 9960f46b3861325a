#include "base/error.hpp"
#include "rpc/read.hpp"
#include "rpc/rpc.hpp"

#include <fmt/format.h>

#include <array>

namespace tolvet::rpc {

namespace {

// "unknown variant `{name}`, expected one of `snapshot`, `say`, ..., `push_test`"
[[noreturn]] void refuse_unknown(std::string_view name) {
  static const std::string names = [] {
    std::string all;
    for (std::size_t i = 0; i < kOperationCount; ++i) {
      if (i) all += ", ";
      all += fmt::format("`{}`", wire_name(static_cast<Op>(i)));
    }
    return all;
  }();
  refuse(fmt::format("unknown variant `{}`, expected one of {}", name, names));
}

Op read_op_name(const Json& v) {
  if (!v.is_string()) refuse_kind(v, "variant identifier");
  const auto& name = v.get_ref<const std::string&>();
  auto op = op_named(name);
  if (!op) refuse_unknown(name);
  return *op;
}

// The record of operation `op`, from the request object less "op", or from the array elements
// after the name.
template <class R>
Rpc read_operation(const Json& request, Op op) {
  R record{};
  if (request.is_object())
    read_object_fields(request, record, "op");
  else
    read_array_fields(request, 1, record, fmt::format("struct variant Rpc::{}", record_name(op)));
  return record;
}

using Reader = Rpc (*)(const Json&, Op);

constexpr std::array<Reader, kOperationCount> kReaders = {
#define TOLVET_RPC_OP_READER(wire, Record) &read_operation<Record>,
    TOLVET_RPC_OPERATIONS(TOLVET_RPC_OP_READER)
#undef TOLVET_RPC_OP_READER
};

}  // namespace

Rpc decode(const Json& request) {
  Op op;
  if (request.is_object()) {
    auto it = request.find("op");
    if (it == request.end()) refuse("missing field `op`");
    op = read_op_name(*it);
  } else if (request.is_array()) {
    if (request.empty()) refuse("missing field `op`");
    op = read_op_name(request.front());
  } else {
    refuse_kind(request, "internally tagged enum Rpc");
  }
  return kReaders[static_cast<std::size_t>(op)](request, op);
}

}  // namespace tolvet::rpc
