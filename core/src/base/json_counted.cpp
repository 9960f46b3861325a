#include "base/json_counted.hpp"

#include "base/json_lex.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <string>
#include <variant>

namespace tolvet::json {

namespace {

// The memory glibc's allocator takes for a request of `n` bytes: a header and a rounding to 16,
// 32 at least.
constexpr std::size_t chunk(std::size_t n) { return std::max<std::size_t>(32, (n + 8 + 15) & ~std::size_t(15)); }
// A string's own buffer, beyond the short strings kept inside it.
std::size_t buffer_of(const std::string& s) { return s.capacity() > 15 ? chunk(s.capacity() + 1) : 0; }

// A member of an object: a node of the map, holding its name and value.
constexpr std::size_t kMember = chunk(32 + sizeof(Json::object_t::value_type));

// What a value read here holds, as its reading took it from the meter.
std::size_t held(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      std::size_t n = chunk(sizeof(Json::object_t));
      for (const auto& [name, member] : v.get_ref<const Json::object_t&>())
        n += kMember + buffer_of(name) + held(member);
      return n;
    }
    case Json::value_t::array: {
      const auto& items = v.get_ref<const Json::array_t&>();
      std::size_t n = chunk(sizeof(Json::array_t)) + (items.capacity() ? chunk(items.capacity() * sizeof(Json)) : 0);
      for (const Json& item : items) n += held(item);
      return n;
    }
    case Json::value_t::string: return chunk(sizeof(std::string)) + buffer_of(v.get_ref<const std::string&>());
    default: return 0;
  }
}

// A number the library reads as a double that from_chars leaves out of range (1e-400): strtod in
// the "C" locale, as the library's own reading would give it.
bool strtod_c(const char* first, const char* last, double& out) {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
  if (!c) return false;
  const std::string copy(first, last);
  char* end = nullptr;
  out = strtod_l(copy.c_str(), &end, c);
  return end == copy.c_str() + copy.size();
}

class Reader {
 public:
  Reader(std::string_view text, const Meter& meter, std::initializer_list<std::string_view> kept)
      : p_(text.data()), end_(text.data() + text.size()), meter_(meter), kept_(kept) {}

  Counted read() {
    Counted out;
    if (std::memchr(p_, '\0', static_cast<std::size_t>(end_ - p_)) != nullptr) return out;
    // A byte order mark at the start is passed over, as the library does.
    json_lex::ByteOrderMark mark;
    p_ += mark.skip(std::string_view(p_, static_cast<std::size_t>(end_ - p_)));
    if (mark.broken()) return out;
    json_lex::skip_space(p_, end_);
    bool ok = value(&out.value, 0, true);
    if (ok) {
      json_lex::skip_space(p_, end_);
      ok = p_ == end_;
    }
    if (!ok) {
      out.value = Json();
      if (taken_ > 0) meter_.give(taken_);
      out.outcome = refused_ ? Counted::Outcome::refused : Counted::Outcome::not_json;
      return out;
    }
    out.outcome = Counted::Outcome::value;
    out.bytes = taken_;
    return out;
  }

 private:
  bool take(std::size_t n) {
    if (!meter_.take(n)) {
      refused_ = true;
      return false;
    }
    taken_ += n;
    return true;
  }
  void give(std::size_t n) {
    taken_ -= n;
    meter_.give(n);
  }

  bool word(std::string_view w) { return json_lex::word(p_, end_, w); }
  static bool set(Json* out, Json v) {
    if (out) *out = std::move(v);
    return true;
  }

  // A value at `p_` inside `depth` containers, built into `out` (or read past when `out` is none).
  bool value(Json* out, int depth, bool top = false) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(out, depth + 1, top);
      case '[': return array(out, depth + 1);
      case '"': return string(out);
      case 't': return word("true") && set(out, true);
      case 'f': return word("false") && set(out, false);
      case 'n': return word("null") && set(out, nullptr);
      default: return number(out);
    }
  }

  // After an item of a container closed by `close`: the container's end, or a comma and the next item.
  enum class Next { item, end, bad };
  Next after_item(char close) {
    json_lex::skip_space(p_, end_);
    if (json_lex::eat(p_, end_, close)) return Next::end;
    if (!json_lex::eat(p_, end_, ',')) return Next::bad;
    json_lex::skip_space(p_, end_);
    return Next::item;
  }
  // An empty container's end right after its opening.
  bool empty(char close) {
    json_lex::skip_space(p_, end_);
    return json_lex::eat(p_, end_, close);
  }

  bool kept(const std::string& name) const {
    if (kept_.size() == 0) return true;
    return std::find(kept_.begin(), kept_.end(), std::string_view(name)) != kept_.end();
  }

  bool object(Json* out, int depth, bool top) {
    if (static_cast<std::size_t>(depth) > kMaxDepth) return false;
    ++p_;
    Json::object_t* members = nullptr;
    if (out) {
      if (!take(chunk(sizeof(Json::object_t)))) return false;
      *out = Json::object();
      members = &out->get_ref<Json::object_t&>();
    }
    if (empty('}')) return true;
    std::string name;
    while (true) {
      if (!json_lex::string(p_, end_, name)) return false;
      json_lex::skip_space(p_, end_);
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      json_lex::skip_space(p_, end_);
      if (members && (!top || kept(name))) {
        auto it = members->find(name);
        if (it == members->end()) {
          if (!take(kMember + (name.size() > 15 ? chunk(name.size() + 1) : 0))) return false;
          it = members->emplace(name, Json()).first;
        } else {
          // The later one counts, as the library reads it; the earlier one's memory is let go.
          give(held(it->second));
          it->second = Json();
        }
        if (!value(&it->second, depth)) return false;
      } else if (!value(nullptr, depth)) {
        return false;
      }
      if (const Next next = after_item('}'); next != Next::item) return next == Next::end;
    }
  }

  bool array(Json* out, int depth) {
    if (static_cast<std::size_t>(depth) > kMaxDepth) return false;
    ++p_;
    Json::array_t* items = nullptr;
    if (out) {
      if (!take(chunk(sizeof(Json::array_t)))) return false;
      *out = Json::array();
      items = &out->get_ref<Json::array_t&>();
    }
    if (empty(']')) return true;
    while (true) {
      if (items) {
        if (items->size() == items->capacity()) {
          // The old and the new room are both held while the items move.
          const std::size_t room = std::max<std::size_t>(4, 2 * items->capacity());
          if (!take(chunk(room * sizeof(Json)))) return false;
          const std::size_t old = items->capacity() ? chunk(items->capacity() * sizeof(Json)) : 0;
          items->reserve(room);
          if (old) give(old);
        }
        items->emplace_back();
        if (!value(&items->back(), depth)) return false;
      } else if (!value(nullptr, depth)) {
        return false;
      }
      if (const Next next = after_item(']'); next != Next::item) return next == Next::end;
    }
  }

  bool string(Json* out) {
    if (!out) return json_lex::skip_string(p_, end_);
    // Its length as written bounds its length read, escapes being longer than what they stand for.
    const char* q = p_ + 1;
    while (q < end_ && *q != '"') q += *q == '\\' ? 2 : 1;
    const std::size_t written = static_cast<std::size_t>(std::min(q, end_) - (p_ + 1));
    std::string s;
    if (written > 15) {
      if (!take(chunk(written + 1))) return false;
      s.reserve(written);
      // The room the string made may be more than was asked (it grows to twice its inner room at least).
      const std::size_t made = buffer_of(s);
      if (made > chunk(written + 1) && !take(made - chunk(written + 1))) return false;
    }
    if (!take(chunk(sizeof(std::string)))) return false;
    if (!json_lex::string(p_, end_, s)) return false;
    *out = Json(std::move(s));
    return true;
  }

  // As the library reads numbers: an integer without a minus as unsigned, one with a minus as
  // signed (-0 as the double -0.0), each when it fits in 64 bits; anything else as a double, which
  // must be finite.
  bool number(Json* out) {
    const char* start = p_;
    bool is_integer = false;
    if (!json_lex::number_extent(p_, end_, is_integer)) return false;
    if (is_integer) {
      const json_lex::Integer n = json_lex::integer(start, p_);
      if (const auto* v = std::get_if<std::uint64_t>(&n)) return set(out, *v);
      if (const auto* v = std::get_if<std::int64_t>(&n)) return set(out, *v == 0 ? Json(-0.0) : Json(*v));
    }
    double d = 0;
    auto [end, ec] = std::from_chars(start, p_, d);
    if (ec == std::errc::result_out_of_range) {
      if (!strtod_c(start, p_, d)) return false;
    } else if (ec != std::errc() || end != p_) {
      return false;
    }
    if (!std::isfinite(d)) return false;
    if (out) *out = d;
    return true;
  }

  const char* p_;
  const char* end_;
  const Meter& meter_;
  std::initializer_list<std::string_view> kept_;
  std::size_t taken_ = 0;
  bool refused_ = false;
};

}  // namespace

Counted parse_counted(std::string_view text, const Meter& meter, std::initializer_list<std::string_view> kept) {
  return Reader(text, meter, kept).read();
}

}  // namespace tolvet::json
