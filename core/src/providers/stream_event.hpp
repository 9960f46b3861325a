#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Reads one small JSON document of a model stream without building a tree: the reader names the
// few places it looks at, and learns what stands there. Anything unusual (a place written twice,
// text that is no JSON, nesting deeper than the parser allows) is reported, so the caller can fall
// back to the full parse and keep exactly its behaviour.
namespace tolvet::providers {

class EventScan {
 public:
  // One step of a place: a member name or an array position.
  using Step = std::variant<std::string_view, std::size_t>;
  using Place = std::vector<Step>;

  enum class Kind : unsigned char { absent, null, boolean, whole, negative, fraction, text, object, array };
  struct Found {
    Kind kind = Kind::absent;
    std::uint64_t whole = 0;  // for Kind::whole
    std::string text;         // for Kind::text
    std::size_t count = 0;    // how often the place was written
  };

  // At most 32 places; every place's parents are watched along with it.
  explicit EventScan(std::initializer_list<Place> places);

  // Scans `json`. False when it is no JSON or nests too deep; then the found values mean nothing.
  // Documents of the usual forms are read straight from the text; anything else by the JSON
  // library's parser, with the same outcome.
  bool scan(std::string_view json);
  // The scan read straight from the text alone: false when the document is not of the forms it
  // takes (no JSON among them; then the found values mean nothing).
  bool scan_quick(std::string_view json);
  // The same scan by the JSON library's parser alone.
  bool scan_by_library(std::string_view json);
  // What stands at the i-th place given to the constructor.
  const Found& at(std::size_t i) const { return found_[i]; }
  Found& at(std::size_t i) { return found_[i]; }
  // Whether some watched place or one of its parents was written more than once.
  bool repeated() const { return repeated_; }

  struct Handler;
  // One open array or object while scanning.
  struct Frame {
    bool array = false;
    std::size_t next = 0;    // the position of the next element of an array
    std::string key;         // the current member of an object
    std::uint32_t live = 0;  // places whose steps so far match the path to this container
  };

 private:
  std::vector<Frame> frames_;
  std::vector<Place> places_;      // the watched places, then the parents not watched themselves
  std::size_t asked_ = 0;          // how many places the caller named
  std::vector<Found> found_;
  bool repeated_ = false;
  std::string text_;  // the last string read straight from the text (its room is reused)

  void clear();
};

}  // namespace tolvet::providers
