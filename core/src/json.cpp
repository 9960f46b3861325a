#include "json.hpp"

#include "error.hpp"

#include <vector>

namespace tolvet::json {

namespace {

// The parser keeps "-0" as the integer 0, losing its sign. Every other integer written without a
// minus is held unsigned, so a signed integer holding 0 can only have been written "-0": make it
// the floating-point -0.0 it stands for.
void restore_negative_zero(Json& root) {
  std::vector<Json*> pending{&root};  // a work list, so deep nesting cannot exhaust the stack
  while (!pending.empty()) {
    Json* v = pending.back();
    pending.pop_back();
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      if (v->get<std::int64_t>() == 0) *v = -0.0;
    } else if (v->is_structured()) {
      for (auto& child : *v) pending.push_back(&child);
    }
  }
}

}  // namespace

std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump(const OJson& v) { return v.dump(-1, ' ', false, OJson::error_handler_t::replace); }

std::optional<Json> try_parse(std::string_view text) {
  Json v = Json::parse(text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  restore_negative_zero(v);
  return v;
}

Json parse(std::string_view text) {
  try {
    Json v = Json::parse(text);
    restore_negative_zero(v);
    return v;
  } catch (const Json::exception& e) {
    throw Error("that isn't JSON", {e.what()});
  }
}

}  // namespace tolvet::json
