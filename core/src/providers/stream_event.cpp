#include "providers/stream_event.hpp"

#include "base/json.hpp"

#include <algorithm>
#include <cassert>

namespace tolvet::providers {

namespace {

// The parser's own nesting bound for outside text (base/json.cpp).
constexpr std::size_t kMaxDepth = 128;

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
    if (depth >= kMaxDepth) return false;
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

bool EventScan::scan(std::string_view json) {
  for (auto& f : found_) {
    f.kind = Kind::absent;
    f.count = 0;
    f.whole = 0;
    f.text.clear();
  }
  repeated_ = false;
  Handler h{*this, frames_, 0, 0};
  h.root = places_.size() == 32 ? ~0u : (1u << places_.size()) - 1;
  return Json::sax_parse(json.begin(), json.end(), &h);
}

}  // namespace tolvet::providers
