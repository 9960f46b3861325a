/*
 * Builds the Error values for JSON that does not fit a record; they are returned, not thrown, so
 * the caller must throw them.
 */
#include "base/decode.hpp"

#include "base/describe.hpp"

namespace tolvet::decode {

Error invalid_type(const Json& v, std::string_view expected) {
  return Error("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

Error unknown_variant(std::string_view name, std::initializer_list<std::string_view> variants) {
  std::string text = "unknown variant `" + std::string(name) + "`, expected one of ";
  // Keeps the comma between names only; an empty list ends the text right after "one of ".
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
