#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tolvet::providers {

// The bytes of a streamed body waiting to be cut into events or lines. Pieces are kept as bytes
// and decoded only once a whole part is cut out, so a character split between two pieces of the
// body arrives intact.
class StreamBuffer {
 public:
  void append(std::string_view bytes);
  // Takes out everything up to and including the first `delim` and gives it without the
  // delimiter, invalid UTF-8 replaced; nothing while no `delim` has arrived.
  std::optional<std::string> take(std::string_view delim);
  // The same part as raw bytes, without the copy: valid until the next `append` or `take`.
  std::optional<std::string_view> take_raw(std::string_view delim);
  std::size_t size() const { return buf_.size() - start_; }

 private:
  std::string buf_;
  std::size_t start_ = 0;  // bytes before this were taken already
  std::size_t scan_ = 0;   // no delimiter starts before this
};

}  // namespace tolvet::providers
