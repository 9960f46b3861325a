#include "decode.hpp"

namespace tolvet::decode {

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::string: return "string " + json::dump(v);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

Error invalid_type(const Json& v, std::string_view expected) {
  return Error("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

Error unknown_variant(std::string_view name, std::initializer_list<std::string_view> variants) {
  std::string text = "unknown variant `" + std::string(name) + "`, expected one of ";
  bool first = true;
  for (auto v : variants) {
    if (!first) text += ", ";
    first = false;
    text += "`" + std::string(v) + "`";
  }
  return Error(std::move(text));
}

Error missing_field(std::string_view name) { return Error("missing field `" + std::string(name) + "`"); }
Error duplicate_field(std::string_view name) { return Error("duplicate field `" + std::string(name) + "`"); }

}  // namespace tolvet::decode
