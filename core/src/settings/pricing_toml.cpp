#include "settings/pricing_toml.hpp"

#include "base/error.hpp"

#include <fmt/format.h>

#include <sstream>

namespace tolvet {

// How the TOML reader names a value it did not expect.
std::string toml_unexpected(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return fmt::format("string \"{}\"", node.value<std::string>().value_or(""));
    case toml::node_type::integer:
      return fmt::format("integer `{}`", node.value<std::int64_t>().value_or(0));
    case toml::node_type::floating_point: {
      std::string number = fmt::format("{}", node.value<double>().value_or(0.0));
      if (number.find_first_of(".eEni") == std::string::npos) number += ".0";
      return fmt::format("floating point `{}`", number);
    }
    case toml::node_type::boolean:
      return fmt::format("boolean `{}`", node.value<bool>().value_or(false));
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::table:
      return "map";
    default: {
      std::ostringstream out;
      node.visit([&](const auto& v) { out << v; });
      return fmt::format("datetime `{}`", out.str());
    }
  }
}

namespace pricing {

namespace {

double number(const toml::node& node) {
  if (node.is_floating_point()) return *node.value<double>();
  if (node.is_integer()) return static_cast<double>(*node.value<std::int64_t>());
  throw Error(fmt::format("invalid type: {}, expected f64", toml_unexpected(node)));
}

}  // namespace

Price price_from_toml(const toml::node& node) {
  if (const toml::table* t = node.as_table()) {
    const toml::node* input = t->get("input");
    if (!input) throw Error("missing field `input`");
    const toml::node* output = t->get("output");
    if (!output) throw Error("missing field `output`");
    return Price{number(*input), number(*output)};
  }
  if (const toml::array* a = node.as_array()) {
    if (a->size() != 2)
      throw Error(fmt::format("invalid length {}, expected struct Price with 2 elements", a->size()));
    return Price{number(*a->get(0)), number(*a->get(1))};
  }
  throw Error(fmt::format("invalid type: {}, expected struct Price", toml_unexpected(node)));
}

Prices prices_from_toml(const toml::node& node) {
  const toml::table* t = node.as_table();
  if (!t) throw Error(fmt::format("invalid type: {}, expected a map", toml_unexpected(node)));
  Prices out;
  for (const auto& [key, value] : *t) {
    try {
      out.emplace(std::string(key.str()), price_from_toml(value));
    } catch (const Error& e) {
      throw Error(fmt::format("{} for key `prices.\"{}\"`", e.message(), key.str()));
    }
  }
  return out;
}

}  // namespace pricing
}  // namespace tolvet
