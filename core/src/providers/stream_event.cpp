#include "providers/stream_event.hpp"

#include "base/json.hpp"
#include "base/json_lex.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstdint>
#include <variant>

namespace tolvet::providers {

namespace {

bool same_step(const EventScan::Step& a, const EventScan::Step& b) { return a == b; }

}  // namespace

EventScan::EventScan(std::initializer_list<Place> places) : places_(places), asked_(places.size()) {
  for (std::size_t i = 0; i < asked_; ++i) {
    for (std::size_t len = 1; len < places_[i].size(); ++len) {
      Place parent(places_[i].begin(), places_[i].begin() + static_cast<std::ptrdiff_t>(len));
      if (std::find(places_.begin(), places_.end(), parent) == places_.end()) places_.push_back(std::move(parent));
    }
  }
  assert(places_.size() <= 32);
  found_.resize(places_.size());
}

// Walks the parser's events keeping, for each open container, which watched places still match
// the path to it, so values off every watched path cost nothing but the parse.
struct EventScan::Handler {
  EventScan& scan;
  std::vector<Frame>& frames;  // kept by the scan between documents, so their buffers are reused
  std::size_t depth = 0;       // frames[0, depth) are the open containers
  std::uint32_t root = 0;

  // The places that stand exactly at the value about to be read, and those that go on below it.
  std::uint32_t matching(std::size_t& exact) {
    exact = 0;
    // The document itself is no watched place: every place has at least one step.
    if (depth == 0) return 0;
    Frame& f = frames[depth - 1];
    const Step step = f.array ? Step(f.next) : Step(std::string_view(f.key));
    std::uint32_t live = 0;
    for (std::uint32_t m = f.live; m; m &= m - 1) {
      const auto i = static_cast<std::size_t>(__builtin_ctz(m));
      const Place& p = scan.places_[i];
      if (p.size() >= depth && same_step(p[depth - 1], step)) {
        if (p.size() == depth)
          exact |= std::size_t{1} << i;
        else
          live |= 1u << i;
      }
    }
    if (f.array) ++f.next;
    return live;
  }

  void record(std::size_t exact, Kind kind, std::uint64_t whole = 0, std::string* text = nullptr) {
    for (std::size_t m = exact; m; m &= m - 1) {
      const auto i = static_cast<std::size_t>(__builtin_ctzll(m));
      Found& f = scan.found_[i];
      if (++f.count > 1) scan.repeated_ = true;
      f.kind = kind;
      f.whole = whole;
      // Copied, not moved: the parser's buffer and ours both keep their room for the next text.
      if (text)
        f.text.assign(*text);
      else
        f.text.clear();
    }
  }

  bool scalar(Kind kind, std::uint64_t whole = 0, std::string* text = nullptr) {
    std::size_t exact;
    matching(exact);
    if (exact) record(exact, kind, whole, text);
    return true;
  }

  bool open(bool array) {
    if (depth >= json::kMaxDepth) return false;
    std::size_t exact = 0;
    const std::uint32_t live = depth == 0 ? root : matching(exact);
    if (exact) record(exact, array ? Kind::array : Kind::object);
    if (depth == frames.size()) frames.emplace_back();
    Frame& f = frames[depth++];
    f.array = array;
    f.next = 0;
    f.key.clear();
    f.live = live;
    return true;
  }

  bool null() { return scalar(Kind::null); }
  bool boolean(bool) { return scalar(Kind::boolean); }
  // The parser gives every integer written without a minus as unsigned; a signed one is negative
  // or "-0", neither a whole number here.
  bool number_integer(std::int64_t) { return scalar(Kind::negative); }
  bool number_unsigned(std::uint64_t v) { return scalar(Kind::whole, v); }
  bool number_float(double, const std::string&) { return scalar(Kind::fraction); }
  bool string(std::string& v) { return scalar(Kind::text, 0, &v); }
  template <class Binary>
  bool binary(Binary&) {
    return scalar(Kind::null);
  }
  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool key(std::string& k) {
    frames[depth - 1].key.assign(k);
    return true;
  }
  bool end_object() {
    --depth;
    return true;
  }
  bool end_array() {
    --depth;
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }
};

namespace {

// Drives a handler with the events the JSON library's parser gives for a document, read straight
// from the text, for documents of the usual forms. Anything else is declined (false), and the
// library's parser then reads the document afresh: numbers the library reads other than as a plain
// integer or a finite double, nesting from `kQuickDepth` on, a byte order mark, and any text that is
// no JSON. A handler that refuses an event declines too.
constexpr int kQuickDepth = 64;

template <class H>
class Quick {
 public:
  Quick(std::string_view json, H& h, std::string& buffer)
      : p_(json.data()), end_(json.data() + json.size()), h_(h), buf_(buffer) {}

  bool document() {
    json_lex::skip_space(p_, end_);
    if (!value(0)) return false;
    json_lex::skip_space(p_, end_);
    return p_ == end_;
  }

 private:
  bool eat(char c) { return json_lex::eat(p_, end_, c); }
  bool word(std::string_view w) { return json_lex::word(p_, end_, w); }

  bool value(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': return json_lex::string(p_, end_, buf_) && h_.string(buf_);
      case 't': return word("true") && h_.boolean(true);
      case 'f': return word("false") && h_.boolean(false);
      case 'n': return word("null") && h_.null();
      default: return number();
    }
  }

  bool object(int depth) {
    if (depth >= kQuickDepth) return false;
    ++p_;
    if (!h_.start_object(static_cast<std::size_t>(-1))) return false;
    json_lex::skip_space(p_, end_);
    if (eat('}')) return h_.end_object();
    while (true) {
      if (!json_lex::string(p_, end_, buf_) || !h_.key(buf_)) return false;
      json_lex::skip_space(p_, end_);
      if (!eat(':')) return false;
      json_lex::skip_space(p_, end_);
      if (!value(depth)) return false;
      json_lex::skip_space(p_, end_);
      if (eat('}')) return h_.end_object();
      if (!eat(',')) return false;
      json_lex::skip_space(p_, end_);
    }
  }

  bool array(int depth) {
    if (depth >= kQuickDepth) return false;
    ++p_;
    if (!h_.start_array(static_cast<std::size_t>(-1))) return false;
    json_lex::skip_space(p_, end_);
    if (eat(']')) return h_.end_array();
    while (true) {
      if (!value(depth)) return false;
      json_lex::skip_space(p_, end_);
      if (eat(']')) return h_.end_array();
      if (!eat(',')) return false;
      json_lex::skip_space(p_, end_);
    }
  }

  // As the library reads numbers: an integer without a minus as unsigned, one with a minus as
  // signed, each when it fits in 64 bits; anything else as a double.
  bool number() {
    const char* start = p_;
    bool is_integer = false;
    if (!json_lex::number_extent(p_, end_, is_integer)) return false;
    if (is_integer) {
      const json_lex::Integer n = json_lex::integer(start, p_);
      if (const auto* v = std::get_if<std::uint64_t>(&n)) return h_.number_unsigned(*v);
      if (const auto* v = std::get_if<std::int64_t>(&n)) return h_.number_integer(*v);
      return false;
    }
    double d = 0;
    auto [end, ec] = std::from_chars(start, p_, d);
    return ec == std::errc() && end == p_ && h_.number_float(d, kNoText);
  }

  static inline const std::string kNoText;
  const char* p_;
  const char* end_;
  H& h_;
  std::string& buf_;
};

}  // namespace

void EventScan::clear() {
  for (auto& f : found_) {
    f.kind = Kind::absent;
    f.count = 0;
    f.whole = 0;
    f.text.clear();
  }
  repeated_ = false;
}

bool EventScan::scan(std::string_view json) { return scan_quick(json) || scan_by_library(json); }

bool EventScan::scan_quick(std::string_view json) {
  clear();
  Handler h{*this, frames_, 0, 0};
  h.root = places_.size() == 32 ? ~0u : (1u << places_.size()) - 1;
  return Quick<Handler>(json, h, text_).document();
}

bool EventScan::scan_by_library(std::string_view json) {
  clear();
  Handler h{*this, frames_, 0, 0};
  h.root = places_.size() == 32 ? ~0u : (1u << places_.size()) - 1;
  return Json::sax_parse(json.begin(), json.end(), &h);
}

}  // namespace tolvet::providers
