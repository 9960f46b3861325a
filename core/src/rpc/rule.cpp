#include "rpc/payloads.hpp"
#include "base/describe.hpp"
#include "rpc/read.hpp"

#include <fmt/format.h>

namespace tolvet::rpc {

namespace {

constexpr std::string_view kRuleShape = "adjacently tagged enum Rule";

Rule::Kind kind_named(const std::string& name) {
  if (name == "program") return Rule::Kind::program;
  if (name == "folder") return Rule::Kind::folder;
  refuse(fmt::format("unknown variant `{}`, expected `program` or `folder`", name));
}

// In the array shape the kind may also be given by its index.
Rule::Kind kind_at(const Json& v) {
  if (v.is_string()) return kind_named(v.get_ref<const std::string&>());
  if (v.is_number_unsigned() || v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 1)
      return v.get<std::uint64_t>() == 0 ? Rule::Kind::program : Rule::Kind::folder;
    refuse(fmt::format("invalid value: {}, expected variant index 0 <= i < 2", describe(v)));
  }
  refuse_kind(v, "variant identifier");
}

}  // namespace

std::string_view to_string(Rule::Kind kind) { return kind == Rule::Kind::program ? "program" : "folder"; }

void read_value(const Json& v, Rule& out) {
  if (v.is_object()) {
    // "kind" sorts before "value", so a bad kind is reported first.
    auto kind = v.find("kind");
    if (kind != v.end()) {
      if (!kind->is_string()) refuse_kind(*kind, "string or map");
      out.kind = kind_named(kind->get_ref<const std::string&>());
    }
    auto value = v.find("value");
    if (value != v.end()) read_value(*value, out.value);
    if (kind == v.end()) refuse("missing field `kind`");
    if (value == v.end()) refuse("missing field `value`");
  } else if (v.is_array()) {
    if (v.empty()) refuse(fmt::format("invalid length 0, expected {}", kRuleShape));
    out.kind = kind_at(v[0]);
    if (v.size() < 2) refuse(fmt::format("invalid length 1, expected {}", kRuleShape));
    read_value(v[1], out.value);
    if (v.size() > 2) refuse_too_long(v.size(), 2);
  } else {
    refuse_kind(v, kRuleShape);
  }
}

}  // namespace tolvet::rpc
