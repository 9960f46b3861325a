#pragma once

// Reading member values by their kinds, and records in the object and the array form. Every
// refusal throws tolvet::Error carrying exactly the message the request is refused with.

#include "base/json.hpp"
#include "rpc/member.hpp"
#include "base/secret.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvet::rpc {

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

[[noreturn]] void refuse(std::string message);
// "invalid type: {found}, expected {expectation}"
[[noreturn]] void refuse_kind(const Json& value, std::string_view expectation);
// "invalid length {n}, expected {count} elements in sequence"
[[noreturn]] void refuse_too_long(std::size_t n, std::size_t count);
// "invalid length {i}, expected {what} with {count} elements"
[[noreturn]] void refuse_too_short(std::size_t i, std::string_view what, std::size_t count);

// Scalar kinds.
void read_value(const Json& v, std::string& out);    // string: "a string"
void read_value(const Json& v, std::int64_t& out);   // integer: "i64"
void read_value(const Json& v, std::uint8_t& out);   // unsigned 8-bit integer: "u8"
void read_value(const Json& v, double& out);         // number: "f64"
void read_value(const Json& v, bool& out);           // boolean: "a boolean"
void read_value(const Json& v, Json& out);           // any JSON value, null included
void read_value(const Json& v, std::map<std::string, std::int64_t>& out);  // map: "a map"
void read_value(const Json& v, Secret& out);         // string, held in the wiping type

struct Rule;
void read_value(const Json& v, Rule& out);  // its own shapes; see rule.cpp

template <class T>
void read_value(const Json& v, std::optional<T>& out);
template <class T>
void read_value(const Json& v, std::vector<T>& out);
template <class R>
  requires requires { R::kRecord; }
void read_value(const Json& v, R& out);

// Optional kind: null gives none.
template <class T>
void read_value(const Json& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return;
  }
  T value{};
  read_value(v, value);
  out = std::move(value);
}

// List kind: "a sequence"; each element is read by the element kind, in order.
template <class T>
void read_value(const Json& v, std::vector<T>& out) {
  if (!v.is_array()) refuse_kind(v, "a sequence");
  out.clear();
  out.reserve(v.size());
  for (const auto& element : v) {
    T value{};
    read_value(element, value);
    out.push_back(std::move(value));
  }
}

// A record from the members of an object, walked in ascending byte order of their names; then
// the absent members in declaration order. Members the record does not declare are not looked at.
template <class R>
void read_object_fields(const Json& object, R& record, std::string_view skip = {}) {
  constexpr auto fields = fields_of<R>();
  constexpr std::size_t count = member_count<R>;
  std::array<bool, count> present{};
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& name = it.key();
    if (!skip.empty() && name == skip) continue;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((std::get<I>(fields).name == name &&
              (read_value(it.value(), record.*(std::get<I>(fields).ptr)), present[I] = true)) ||
             ...);
    }(std::make_index_sequence<count>{});
  }
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    [[maybe_unused]] auto check = [&](const auto& field, bool is_present) {
      using T = std::remove_cvref_t<decltype(record.*(field.ptr))>;
      if (!is_present && !is_optional<T> && !field.defaulted)
        refuse("missing field `" + std::string(field.name) + "`");
    };
    (check(std::get<I>(fields), present[I]), ...);
  }(std::make_index_sequence<count>{});
}

// A record from array elements, one per member in declaration order, starting at `first`.
// `what` names the record in the short-array message ("struct Spot", "struct variant Rpc::Save").
template <class R>
void read_array_fields(const Json& array, std::size_t first, R& record, std::string_view what) {
  constexpr auto fields = fields_of<R>();
  constexpr std::size_t count = member_count<R>;
  const std::size_t given = array.size() - first;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    [[maybe_unused]] auto take = [&](std::size_t i, const auto& field) {
      if (i < given)
        read_value(array[first + i], record.*(field.ptr));
      else if (!field.defaulted)
        refuse_too_short(i, what, count);
    };
    (take(I, std::get<I>(fields)), ...);
  }(std::make_index_sequence<count>{});
  if (given > count) refuse_too_long(given, count);
}

// A nested record: an object or an array of its members, else "struct {Record}".
template <class R>
  requires requires { R::kRecord; }
void read_value(const Json& v, R& out) {
  if (v.is_object())
    read_object_fields(v, out);
  else if (v.is_array())
    read_array_fields(v, 0, out, "struct " + std::string(R::kRecord));
  else
    refuse_kind(v, "struct " + std::string(R::kRecord));
}

}  // namespace tolvet::rpc
