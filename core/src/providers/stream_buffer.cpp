/*
 * Cuts delimited parts out of a byte buffer by moving two offsets forward; the bytes themselves
 * are erased only in append.
 */
#include "providers/stream_buffer.hpp"

#include "base/utf8.hpp"
#include <cstdint>
#include <cstring>

namespace tolvet::providers {

void StreamBuffer::append(std::string_view bytes) {
  // Drop what was taken once it dominates, so the buffer stays the size of the pending part.
  if (start_ > 0 && start_ >= buf_.size() / 2) {
    buf_.erase(0, start_);
    // scan_ is never below start_, so this can't wrap.
    scan_ -= start_;
    start_ = 0;
  }
  buf_.append(bytes);
}

std::optional<std::string_view> StreamBuffer::take_raw(std::string_view delim) {
  const std::size_t from = std::max(start_, scan_);
  const std::size_t at = buf_.find(delim, from);
  if (at == std::string::npos) {
    // The delimiter may have arrived in part, so its length less one is searched again: for a
    // two-byte delimiter and 10 bytes held, scan_ becomes 9.
    scan_ = buf_.size() >= delim.size() - 1 ? std::max(start_, buf_.size() - (delim.size() - 1)) : start_;
    return std::nullopt;
  }
  const std::string_view part = std::string_view(buf_).substr(start_, at - start_);
  start_ = at + delim.size();
  scan_ = start_;
  return part;
}

std::optional<std::string> StreamBuffer::take(std::string_view delim) {
  auto part = take_raw(delim);
  if (!part) return std::nullopt;
  return utf8::lossy(*part);
}

}  // namespace tolvet::providers
