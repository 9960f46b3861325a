#include "providers/stream_buffer.hpp"

#include <cstdint>
#include <cstring>

namespace tolvet::providers {

namespace {

// The length of the valid sequence at `i`, or 0 with `bad` set to how many bytes one U+FFFD covers
// (the longest prefix of a well-formed sequence, at least one byte).
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) break;
    const unsigned char x = b(i + k);
    const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (x < min || x > max) break;
  }
  if (k == need + 1) return need + 1;
  bad = k;
  return 0;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::size_t i = 0;
  // Plain ASCII and valid text are copied as they are.
  for (; i < bytes.size(); ++i)
    if (static_cast<unsigned char>(bytes[i]) >= 0x80) break;
  std::string out(bytes.substr(0, i));
  while (i < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t n = sequence_at(bytes, i, bad);
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

bool utf8_valid(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Eight ASCII bytes at a time.
    while (i + 8 <= bytes.size()) {
      std::uint64_t w;
      std::memcpy(&w, bytes.data() + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= bytes.size()) break;
    std::size_t bad = 0;
    const std::size_t n = sequence_at(bytes, i, bad);
    if (!n) return false;
    i += n;
  }
  return true;
}

void StreamBuffer::append(std::string_view bytes) {
  // Drop what was taken once it dominates, so the buffer stays the size of the pending part.
  if (start_ > 0 && start_ >= buf_.size() / 2) {
    buf_.erase(0, start_);
    scan_ -= start_;
    start_ = 0;
  }
  buf_.append(bytes);
}

std::optional<std::string_view> StreamBuffer::take_raw(std::string_view delim) {
  const std::size_t from = std::max(start_, scan_);
  const std::size_t at = buf_.find(delim, from);
  if (at == std::string::npos) {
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
  return utf8_lossy(*part);
}

}  // namespace tolvet::providers
