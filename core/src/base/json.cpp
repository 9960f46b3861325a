#include "base/json.hpp"

#include "base/error.hpp"

#include <fmt/format.h>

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

// Whether the text opens more than kMaxDepth arrays or objects inside one another, brackets inside
// strings aside. Text that is no JSON at all is left to the parser.
bool nested_too_deep(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace

std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump(const OJson& v) { return v.dump(-1, ' ', false, OJson::error_handler_t::replace); }

std::optional<Json> try_parse(std::string_view text) {
  if (nested_too_deep(text) || text.find('\0') != std::string_view::npos) return std::nullopt;
  try {
    Json v = Json::parse(text, nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    restore_negative_zero(v);
    return v;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

Json parse(std::string_view text) {
  if (nested_too_deep(text))
    throw Error("that isn't JSON", {fmt::format("arrays and objects nest deeper than {} levels", kMaxDepth)});
  // The parser takes a NUL byte for the end of the text and would ignore whatever follows it.
  if (text.find('\0') != std::string_view::npos) throw Error("that isn't JSON", {"the text holds a NUL byte"});
  try {
    Json v = Json::parse(text);
    restore_negative_zero(v);
    return v;
  } catch (const Json::exception& e) {
    throw Error("that isn't JSON", {e.what()});
  }
}

}  // namespace tolvet::json
