#include "providers/rehearsal.hpp"

#include "base/text.hpp"
#include "store/block.hpp"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace tolvet::providers::rehearsal {

namespace {

std::string utf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

// The text lower-cased code point by code point, with the original byte offset of every byte of
// the result, so that a phrase found in the lower-cased text can be cut from the original.
struct Folded {
  std::string lower;
  std::vector<std::size_t> from;  // from[i]: original offset of lower[i]; from[lower.size()] = end

  explicit Folded(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
      std::size_t start = i;
      UChar32 c;
      U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, text.size(), c);
      std::string piece;
      if (c < 0) {
        piece.assign(text.substr(start, i - start));
      } else {
        icu::UnicodeString u(c);
        u.toLower(icu::Locale::getRoot());
        piece = utf8(u);
      }
      lower += piece;
      from.insert(from.end(), piece.size(), start);
    }
    from.push_back(text.size());
  }

  // The original text after the first case-insensitive occurrence of `phrase` (lower-case ASCII).
  std::optional<std::string_view> after(std::string_view original, std::string_view phrase) const {
    auto p = lower.find(phrase);
    if (p == std::string::npos) return std::nullopt;
    std::size_t end = p + phrase.size();
    // Move to the first byte that starts a new original code point.
    while (end < lower.size() && from[end] == from[end - 1]) ++end;
    return original.substr(from[end]);
  }
};

std::uint64_t serialised_size(const Block& b) {
  try {
    OJson j;
    to_json(j, b);
    return json::dump(j).size();
  } catch (...) {
    return 0;
  }
}

void real_pause(std::chrono::milliseconds how_long, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, how_long, [] { return false; });
}

}  // namespace

Pace Pace::real() { return Pace{real_pause, rand_id}; }

std::uint32_t rand_id() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1000000000;
  return static_cast<std::uint32_t>((nanos / 1000) % 100000);
}

Block text(std::string text) { return Block::Text{std::move(text)}; }

Block tool(std::string_view tag, std::string_view name, Json input) {
  return Block::ToolUse{"rh_" + std::string(tag) + "_" + std::to_string(rand_id()), std::string(name),
                        std::move(input)};
}

ChatResponse chat(const ChatRequest& req) { return chat(req, Pace::real()); }

ChatResponse chat(const ChatRequest& req, const Pace& pace) {
  ChatResponse r;
  r.blocks = plan(req);
  std::uint64_t in = req.system.size();
  for (const auto& m : req.messages)
    for (const auto& b : m.blocks) in += serialised_size(b);
  std::uint64_t out = 0;
  for (const auto& b : r.blocks) out += serialised_size(b);

  const std::chrono::milliseconds base(900 + pace.rand() % 900);
  if (!req.stream) {
    pace.pause(base, req.stop);
  } else {
    std::string all;
    bool first = true;
    for (const auto& b : r.blocks) {
      if (const auto* t = b.as<Block::Text>()) {
        if (!first) all += "\n";
        all += t->text;
        first = false;
      }
    }
    std::vector<std::string> groups;
    std::size_t start = 0, words = 0;
    std::string group;
    while (start < all.size()) {
      auto space = all.find(' ', start);
      std::size_t end = space == std::string::npos ? all.size() : space + 1;
      group += all.substr(start, end - start);
      start = end;
      if (++words == 3) {
        groups.push_back(std::move(group));
        group.clear();
        words = 0;
      }
    }
    if (!group.empty()) groups.push_back(std::move(group));
    if (groups.empty()) {
      pace.pause(base, req.stop);
    } else {
      const std::chrono::milliseconds step(base.count() / static_cast<long>(groups.size() + 1));
      // A stopped call sends nothing more: the pause ends at once, and so does the stream.
      for (auto& g : groups) {
        pace.pause(step, req.stop);
        if (req.stop.stop_requested()) break;
        req.stream(std::move(g));
      }
      if (!req.stop.stop_requested()) pace.pause(step, req.stop);
    }
  }

  bool calls = std::any_of(r.blocks.begin(), r.blocks.end(), [](const Block& b) { return b.as<Block::ToolUse>(); });
  r.stop_reason = calls ? "tool_use" : "end_turn";
  r.input_tokens = in / 4 + 600;
  r.output_tokens = out / 4 + 40;
  return r;
}

// ---- Text helpers ----

std::string lower(std::string_view text) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  return utf8(u);
}

std::string upper(std::string_view text) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toUpper(icu::Locale::getRoot());
  return utf8(u);
}

std::string trim(std::string_view s) { return std::string(text::trim(s)); }

std::string body_of(std::string_view text) {
  std::string kept;
  bool first = true;
  std::size_t start = 0;
  while (true) {
    auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.starts_with("(wendle:")) {
      if (!first) kept += "\n";
      kept += line;
      first = false;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  std::string_view rest = kept;
  if (rest.starts_with("[")) {
    auto close = rest.find("] ");
    if (close != std::string_view::npos) rest.remove_prefix(close + 2);
  }
  return trim(rest);
}

std::string last_human_request(const std::vector<ChatMsg>& messages) {
  for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
    if (m->role != "user") continue;
    for (const auto& b : m->blocks)
      if (const auto* t = b.as<Block::Text>(); t && t->text.starts_with("[from the human]")) return body_of(t->text);
  }
  for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
    if (m->role != "user") continue;
    for (auto b = m->blocks.rbegin(); b != m->blocks.rend(); ++b)
      if (const auto* t = b->as<Block::Text>()) return body_of(t->text);
  }
  return body_of("");
}

std::string subject_of(std::string_view text) {
  Folded f(text);
  std::string_view subject = text;
  for (std::string_view phrase : {"announcement for ", "announcement about ", "announcement of ", " for ", " about "}) {
    if (auto rest = f.after(text, phrase)) {
      subject = *rest;
      break;
    }
  }
  std::string s = trim(subject);
  while (!s.empty() && (s.back() == '.' || s.back() == '!' || s.back() == '?')) s.pop_back();
  return s.empty() ? "the news" : s;
}

std::string topic_of(std::string_view text) {
  Folded f(text);
  std::string_view t = f.after(text, " about ").value_or(text);
  t = t.substr(0, t.find_first_of("\n!,.?"));
  t = t.substr(0, t.find(" for "));
  t = t.substr(0, t.find(" and "));
  std::string s = trim(t);
  std::string_view v = s;
  while (v.starts_with("the ")) v.remove_prefix(4);
  while (v.starts_with("The ")) v.remove_prefix(4);
  return v.empty() ? "this" : std::string(v);
}

std::int64_t words_wanted(std::string_view text) {
  const std::string low = lower(text);
  std::vector<std::string> words;
  std::string word;
  std::size_t i = 0;
  while (i < low.size()) {
    std::size_t start = i;
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(low.data()), i, low.size(), c);
    if (c >= 0 && (u_isalpha(c) || u_isdigit(c) || c == '-')) {
      word.append(low, start, i - start);
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  for (std::string_view w : words) {
    if (w.ends_with("-word")) w.remove_suffix(5);
    if (w.starts_with("+")) w.remove_prefix(1);
    if (w.empty() || !std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    // Leading zeros do not change the value; a number still longer than this is out of range.
    while (w.size() > 1 && w.front() == '0') w.remove_prefix(1);
    if (w.size() > 6) continue;
    std::int64_t v = std::stoll(std::string(w));
    if (v >= 20 && v <= 2000) return v;
  }
  return 200;
}

std::string capitalise(std::string_view text) {
  if (text.empty()) return "";
  std::size_t i = 0;
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, text.size(), c);
  if (c < 0) return std::string(text);
  icu::UnicodeString u(c);
  u.toUpper(icu::Locale::getRoot());
  return utf8(u) + std::string(text.substr(i));
}

std::vector<std::string> facts_for(std::string_view subject) {
  if (lower(subject).find("bevy") != std::string::npos) {
    return {
        "Bevy is free and open source, dual-licensed under MIT and Apache 2.0, and written entirely in Rust.",
        "It is built around an entity component system: data lives in components, and behaviour lives in plain "
        "functions called systems.",
        "Bevy schedules systems to run in parallel automatically when their data access does not overlap.",
        "Almost everything, from rendering to audio to input, is a plugin you can swap out or replace.",
        "Its 2D and 3D renderer sits on wgpu and runs on desktop, the web via WebAssembly, and mobile.",
        "It was first released in August 2020, and a new version ships roughly every three to four months.",
        "It is still pre-1.0 and has no official visual editor yet, so APIs still move between releases.",
    };
  }
  return {
      std::string(subject) + " is the subject the human asked about.",
      "The rehearsal model has no real knowledge; connect a provider for real research.",
      "News-watcher would normally fetch pages you give it and summarise them here.",
  };
}

}  // namespace tolvet::providers::rehearsal
