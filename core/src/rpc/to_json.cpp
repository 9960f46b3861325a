#include "rpc/rpc.hpp"

namespace tolvet::rpc {

namespace {

// Secrets never leave the record as text.
constexpr std::string_view kHiddenSecret = "(secret)";

template <class T>
inline constexpr bool is_vector = false;
template <class T>
inline constexpr bool is_vector<std::vector<T>> = true;

template <class T>
Json value_json(const T& v);

template <class R>
Json record_json(const R& record) {
  Json out = Json::object();
  std::apply([&](const auto&... field) { ((out[std::string(field.name)] = value_json(record.*(field.ptr))), ...); },
             fields_of<R>());
  return out;
}

template <class T>
Json value_json(const T& v) {
  if constexpr (requires { v.has_value(); *v; }) {
    return v ? value_json(*v) : Json(nullptr);
  } else if constexpr (std::is_same_v<T, Secret>) {
    return Json(kHiddenSecret);
  } else if constexpr (std::is_same_v<T, Rule>) {
    return Json{{"kind", to_string(v.kind)}, {"value", v.value}};
  } else if constexpr (requires { T::kRecord; }) {
    return record_json(v);
  } else if constexpr (is_vector<T>) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(value_json(e));
    return out;
  } else {
    return Json(v);
  }
}

}  // namespace

Json to_json(const Rpc& request) {
  Json out = std::visit([](const auto& record) { return record_json(record); }, request);
  out["op"] = std::string(wire_name(op_of(request)));
  return out;
}

}  // namespace tolvet::rpc
