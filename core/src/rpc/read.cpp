#include "rpc/read.hpp"

#include "base/error.hpp"
#include "base/describe.hpp"

#include <fmt/format.h>

#include <limits>

namespace tolvet::rpc {

namespace {

std::string elements(std::size_t count) {
  return fmt::format("{} element{}", count, count == 1 ? "" : "s");
}

}  // namespace

void refuse(std::string message) { throw Error(std::move(message)); }

void refuse_kind(const Json& value, std::string_view expectation) {
  refuse(fmt::format("invalid type: {}, expected {}", describe(value), expectation));
}

void refuse_too_long(std::size_t n, std::size_t count) {
  refuse(fmt::format("invalid length {}, expected {} in sequence", n, elements(count)));
}

void refuse_too_short(std::size_t i, std::string_view what, std::size_t count) {
  refuse(fmt::format("invalid length {}, expected {} with {}", i, what, elements(count)));
}

void read_value(const Json& v, std::string& out) {
  if (!v.is_string()) refuse_kind(v, "a string");
  out = v.get_ref<const std::string&>();
}

void read_value(const Json& v, std::int64_t& out) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      refuse(fmt::format("invalid value: integer `{}`, expected i64", n));
    out = static_cast<std::int64_t>(n);
  } else if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
  } else {
    refuse_kind(v, "i64");
  }
}

void read_value(const Json& v, std::uint8_t& out) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > 255) refuse(fmt::format("invalid value: integer `{}`, expected u8", n));
    out = static_cast<std::uint8_t>(n);
  } else if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n < 0 || n > 255) refuse(fmt::format("invalid value: integer `{}`, expected u8", n));
    out = static_cast<std::uint8_t>(n);
  } else {
    refuse_kind(v, "u8");
  }
}

void read_value(const Json& v, double& out) {
  if (v.is_number_unsigned())
    out = static_cast<double>(v.get<std::uint64_t>());
  else if (v.is_number_integer())
    out = static_cast<double>(v.get<std::int64_t>());
  else if (v.is_number_float())
    out = v.get<double>();
  else
    refuse_kind(v, "f64");
}

void read_value(const Json& v, Secret& out) {
  if (!v.is_string()) refuse_kind(v, "a string");
  out = Secret(v.get_ref<const std::string&>());
}

void read_value(const Json& v, bool& out) {
  if (!v.is_boolean()) refuse_kind(v, "a boolean");
  out = v.get<bool>();
}

void read_value(const Json& v, Json& out) { out = v; }

void read_value(const Json& v, std::map<std::string, std::int64_t>& out) {
  if (!v.is_object()) refuse_kind(v, "a map");
  out.clear();
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::int64_t n = 0;
    read_value(it.value(), n);
    out.emplace(it.key(), n);
  }
}

}  // namespace tolvet::rpc
