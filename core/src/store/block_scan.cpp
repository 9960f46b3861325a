#include "store/block_scan.hpp"

#include "base/json_lex.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

namespace tolvet::blocks {

namespace {

// Containers nested this deep are left to the general reader, which applies the depth limit.
constexpr int kMaxDepth = 100;

// The members a block of any variant may hold. Their values must have the type their variants
// read (a text, a boolean, a text or null, any value); members of other names may hold anything.
enum Slot { kType, kText, kId, kName, kToolUseId, kContent, kProvider, kPath, kMediaType, kTextSlots,
            kIsError = kTextSlots, kPeer, kInput, kRaw, kOther };

Slot slot_of(std::string_view key) {
  switch (key.size()) {
    case 2: return key == "id" ? kId : kOther;
    case 3: return key == "raw" ? kRaw : kOther;
    case 4:
      if (key == "type") return kType;
      if (key == "text") return kText;
      if (key == "name") return kName;
      if (key == "path") return kPath;
      return key == "peer" ? kPeer : kOther;
    case 5: return key == "input" ? kInput : kOther;
    case 7: return key == "content" ? kContent : kOther;
    case 8:
      if (key == "provider") return kProvider;
      return key == "is_error" ? kIsError : kOther;
    case 10: return key == "media_type" ? kMediaType : kOther;
    case 11: return key == "tool_use_id" ? kToolUseId : kOther;
    default: return kOther;
  }
}

// The members of one element object as they were read.
struct Element {
  std::string text[kTextSlots];
  unsigned have = 0;
  bool is_error = false;
  std::optional<std::string> peer;
  Json input;
  Json raw;

  bool has(Slot s) const { return (have >> s) & 1u; }
  std::string take(Slot s) { return std::move(text[s]); }
};

// A scanner over the text that gives up (returns false) on anything it does not take.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<std::vector<Block>> list() {
    skip_space();
    if (!eat('[')) return std::nullopt;
    std::vector<Block> out;
    skip_space();
    if (!eat(']')) {
      while (true) {
        skip_space();
        if (!element(out)) return std::nullopt;
        skip_space();
        if (eat(']')) break;
        if (!eat(',')) return std::nullopt;
      }
    }
    skip_space();
    if (p_ != end_) return std::nullopt;
    return out;
  }

 private:
  bool at_end() const { return p_ == end_; }
  bool eat(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  void skip_space() { json_lex::skip_space(p_, end_); }
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // A string at p_ (which must be its opening quote) into `out`.
  bool string(std::string& out) { return json_lex::string(p_, end_, out); }

  // A number in JSON's grammar. Integers of up to 18 digits are read here; a float is read
  // correctly rounded as the general reader does, unless it leaves a double's range.
  bool number(Json& out) {
    const char* start = p_;
    bool negative = eat('-');
    const char* digits = p_;
    if (at_end()) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return false;
    }
    const char* digits_end = p_;
    bool is_float = false;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (at_end() || *p_ < '0' || *p_ > '9') return false;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      is_float = true;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (at_end() || *p_ < '0' || *p_ > '9') return false;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      is_float = true;
    }
    if (!is_float) {
      if (digits_end - digits > 18) return false;
      std::uint64_t v = 0;
      for (const char* d = digits; d != digits_end; ++d) v = v * 10 + static_cast<std::uint64_t>(*d - '0');
      if (!negative) {
        out = v;
      } else if (v == 0) {
        out = -0.0;  // "-0" reads as a signed zero
      } else {
        out = -static_cast<std::int64_t>(v);
      }
      return true;
    }
    double d = 0;
    auto [end, ec] = std::from_chars(start, p_, d);
    if (ec != std::errc() || end != p_ || !std::isfinite(d)) return false;
    out = d;
    return true;
  }

  // Any value; containers are built as the general reader builds them. A key given twice in one
  // object is left to the general reader (which keeps the last).
  bool value(Json& out, int depth) {
    if (at_end()) return false;
    switch (*p_) {
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = std::move(s);
        return true;
      }
      case '{': {
        if (depth >= kMaxDepth) return false;
        ++p_;
        out = Json::object();
        auto& obj = *out.get_ptr<Json::object_t*>();
        skip_space();
        if (eat('}')) return true;
        while (true) {
          skip_space();
          std::string key;
          if (!string(key)) return false;
          skip_space();
          if (!eat(':')) return false;
          skip_space();
          auto [it, fresh] = obj.emplace(std::move(key), nullptr);
          if (!fresh || !value(it->second, depth + 1)) return false;
          skip_space();
          if (eat('}')) return true;
          if (!eat(',')) return false;
        }
      }
      case '[': {
        if (depth >= kMaxDepth) return false;
        ++p_;
        out = Json::array();
        auto& arr = *out.get_ptr<Json::array_t*>();
        skip_space();
        if (eat(']')) return true;
        while (true) {
          skip_space();
          arr.emplace_back();
          if (!value(arr.back(), depth + 1)) return false;
          skip_space();
          if (eat(']')) return true;
          if (!eat(',')) return false;
        }
      }
      case 't':
        out = true;
        return literal("true");
      case 'f':
        out = false;
        return literal("false");
      case 'n':
        out = nullptr;
        return literal("null");
      default:
        return number(out);
    }
  }

  // One element object of the list, appended as its block.
  bool element(std::vector<Block>& out) {
    if (!eat('{')) return false;
    Element e;
    skip_space();
    if (!eat('}')) {
      while (true) {
        skip_space();
        if (!string(key_)) return false;
        skip_space();
        if (!eat(':')) return false;
        skip_space();
        Slot slot = slot_of(key_);
        if (slot != kOther) {
          if (e.has(slot)) return false;
          e.have |= 1u << slot;
        }
        if (!member(e, slot)) return false;
        skip_space();
        if (eat('}')) break;
        if (!eat(',')) return false;
      }
    }
    auto has_all = [&](std::initializer_list<Slot> slots) {
      for (Slot s : slots)
        if (!e.has(s)) return false;
      return true;
    };
    if (!e.has(kType)) return false;
    const std::string& type = e.text[kType];
    if (type == "text") {
      if (!has_all({kText})) return false;
      out.emplace_back(Block::Text{e.take(kText)});
    } else if (type == "tool_use") {
      if (!has_all({kId, kName, kInput})) return false;
      out.emplace_back(Block::ToolUse{e.take(kId), e.take(kName), std::move(e.input)});
    } else if (type == "tool_result") {
      if (!has_all({kToolUseId, kContent})) return false;
      out.emplace_back(
          Block::ToolResult{e.take(kToolUseId), e.take(kName), e.take(kContent), e.is_error, std::move(e.peer)});
    } else if (type == "opaque") {
      if (!has_all({kProvider, kRaw})) return false;
      out.emplace_back(Block::Opaque{e.take(kProvider), std::move(e.raw)});
    } else if (type == "image") {
      if (!has_all({kPath, kMediaType, kName})) return false;
      out.emplace_back(Block::Image{e.take(kPath), e.take(kMediaType), e.take(kName)});
    } else {
      return false;
    }
    return true;
  }

  bool member(Element& e, Slot slot) {
    if (slot < kTextSlots) return string(e.text[slot]);
    switch (slot) {
      case kIsError:
        if (literal("true")) {
          e.is_error = true;
          return true;
        }
        return literal("false");
      case kPeer:
        if (literal("null")) return true;
        e.peer.emplace();
        return string(*e.peer);
      case kInput: return value(e.input, 2);
      case kRaw: return value(e.raw, 2);
      default: {
        Json ignored;
        return value(ignored, 2);
      }
    }
  }

  const char* p_;
  const char* end_;
  std::string key_;
};

}  // namespace

std::optional<std::vector<Block>> scan(std::string_view text) { return Scanner(text).list(); }

}  // namespace tolvet::blocks
