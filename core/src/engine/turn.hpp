#pragma once

#include "base/json.hpp"

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace tolvet {

// What an agent shows while a tool of its runs: "writing to @{to}" for "send", "asking @{to}" for
// "ask" ("?" when `to` is missing or no text), else "{name}: {summary}" clipped to 40 characters.
std::string activity_of(const std::string& name, const Json& input);

// Batches the streamed text of one model call into `stream` events: each event carries the whole
// text so far, at most one per 100 ms, the first piece at once, and a last one at `close` when text
// arrived after the previous event.
class StreamBatcher {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::milliseconds kGap{100};

  StreamBatcher(std::function<void(const std::string&)> emit, Clock now);
  void piece(std::string_view text);
  void close();

 private:
  std::mutex mu_;
  std::function<void(const std::string&)> emit_;
  Clock now_;
  std::string buffer_;
  bool pending_ = false;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace tolvet
