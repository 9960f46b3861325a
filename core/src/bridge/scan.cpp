/*
 * Follows a JSON text byte by byte with its whole state in members, so a piece may end anywhere,
 * even inside an escape. feed reads string contents itself and passes other non-space bytes to
 * structural, which tracks the open containers, while end_string settles which member a name
 * stands for. A colon after a wanted name arms its value, and the next non-space byte starts the
 * copy of its raw text. Once whole accepts the text, id and op parse those copies.
 */
#include "bridge/scan.hpp"

namespace tolvet::bridge {

namespace {

// A refusal repeats an "id" up to this long; a longer one is answered as null.
constexpr std::size_t kIdMax = 64u << 10;
// The raw text is measured, quotes and escapes included: a plain name of 254 bytes just fits, and
// a longer one reads as "".
constexpr std::size_t kOpMax = 256;
// Nesting past the JSON reader's own limit makes the text no JSON there either.
constexpr std::size_t kDepthMax = 128;

bool space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Bytes that stand inside numbers and the words true, false and null.
bool scalar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E' || c == 't' ||
         c == 'r' || c == 'u' || c == 'f' || c == 'a' || c == 'l' || c == 's' || c == 'n';
}

// The cast makes bytes from 0x80 up count as plain; as a signed char they would be negative and
// pass for control characters.
bool plain(char c) { return c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Once the value would pass `most`, what was held is freed and later bytes are ignored, until the
// caller clears too_long for a new value.
void keep(std::string& text, bool& too_long, std::size_t most, const char* p, std::size_t n) {
  if (too_long) return;
  if (text.size() + n > most) {
    too_long = true;
    std::string().swap(text);
    return;
  }
  text.append(p, n);
}

}  // namespace

// Three characters hold the longest wanted name: the fourth of "reqs" sets key_other_, so it
// cannot pass for "req".
void MessageScan::take_key_char(char c) {
  if (key_text_.size() >= 3) {
    key_other_ = true;
    return;
  }
  key_text_ += c;
}

// Runs at the closing quote of names and values alike. A name counts only at its own level: "op"
// directly in the top object, or "id" inside "req", becomes other.
void MessageScan::end_string() {
  if (key_) {
    key_ = false;
    const Member named = key_other_               ? Member::other
                         : key_text_ == "id"      ? Member::id
                         : key_text_ == "req"     ? Member::req
                         : key_text_ == "op"      ? Member::op
                                                  : Member::other;
    if (open_.size() == 1)
      member_ = named == Member::id || named == Member::req ? named : Member::other;
    else
      req_member_ = named == Member::op ? named : Member::other;
  }
  expect_key_ = false;
  if (open_.empty()) done_ = true;
}

void MessageScan::structural(char c) {
  const std::size_t depth = open_.size();
  switch (c) {
    case '"':
      if (done_) {
        broken_ = true;
        return;
      }
      in_string_ = true;
      key_ = expect_key_ && (depth == 1 || (depth == 2 && in_req_));
      if (key_) {
        key_text_.clear();
        key_other_ = false;
      }
      if (depth == 0) started_ = true;
      return;
    case '{':
    case '[':
      if (expect_key_ || depth >= kDepthMax || done_) {
        broken_ = true;
        return;
      }
      if (depth == 0) {
        started_ = true;
        top_object_ = c == '{';
      }
      if (depth == 1 && member_ == Member::req && c == '{') in_req_ = true;
      open_ += c;
      expect_key_ = c == '{';
      return;
    case '}':
    case ']':
      if (depth == 0 || open_.back() != (c == '}' ? '{' : '[')) {
        broken_ = true;
        return;
      }
      open_.pop_back();
      // depth was read before the pop, so 2 means the container closing stood directly inside the
      // top-level one.
      if (depth == 2) in_req_ = false;
      expect_key_ = false;
      if (open_.empty()) done_ = true;
      return;
    case ':':
      if (depth == 0 || open_.back() != '{') {
        broken_ = true;
        return;
      }
      if (depth == 1) {
        id_armed_ = member_ == Member::id;
        if (member_ == Member::req) {
          // A later "req" stands alone: what an earlier one named no longer counts.
          op_seen_ = op_long_ = false;
          op_text_.clear();
        }
      } else if (depth == 2 && in_req_) {
        op_armed_ = req_member_ == Member::op;
      }
      return;
    case ',':
      if (depth == 0) {
        broken_ = true;
        return;
      }
      expect_key_ = open_.back() == '{';
      return;
    default:
      if (!scalar(c) || expect_key_ || done_) {
        broken_ = true;
        return;
      }
      if (depth == 0) started_ = true;
  }
}

void MessageScan::feed(std::string_view piece) {
  // A byte order mark at the start is passed over, as the parsers do.
  piece.remove_prefix(mark_.skip(piece));
  if (mark_.broken()) broken_ = true;
  const char* p = piece.data();
  const std::size_t n = piece.size();
  for (std::size_t i = 0; i < n && !broken_; ++i) {
    const char c = p[i];
    if (in_string_) {
      if (!escape_ && hex_left_ == 0 && !key_) {
        // A run of plain bytes at once: the bulk of a long text.
        std::size_t j = i;
        while (j < n && plain(p[j])) ++j;
        if (j > i) {
          if (in_id_) keep(id_text_, id_long_, kIdMax, p + i, j - i);
          if (in_op_) keep(op_text_, op_long_, kOpMax, p + i, j - i);
          // The loop's own ++i then lands on the byte that ended the run.
          i = j - 1;
          continue;
        }
      }
      if (in_id_) keep(id_text_, id_long_, kIdMax, &c, 1);
      if (in_op_) keep(op_text_, op_long_, kOpMax, &c, 1);
      if (hex_left_ > 0) {
        const int d = hex_digit(c);
        if (d < 0) {
          broken_ = true;
          break;
        }
        hex_ = hex_ * 16 + static_cast<unsigned>(d);
        if (--hex_left_ == 0 && key_) {
          if (hex_ < 0x80)
            take_key_char(static_cast<char>(hex_));
          else
            key_other_ = true;
        }
      } else if (escape_) {
        escape_ = false;
        switch (c) {
          case 'u':
            hex_left_ = 4;
            hex_ = 0;
            break;
          case '"':
          case '\\':
          case '/':
            if (key_) take_key_char(c);
            break;
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
            if (key_) key_other_ = true;
            break;
          default: broken_ = true;
        }
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        in_string_ = false;
        end_string();
      } else if (static_cast<unsigned char>(c) < 0x20) {
        broken_ = true;
      } else if (key_) {
        take_key_char(c);
      }
      continue;
    }
    if (space(c)) continue;
    // This is the level before c takes effect: in {"id":[1,2]} the inner comma and the bracket
    // come at depth 2 and are kept, while the brace at depth 1 ends the value and stays out of its
    // text.
    const std::size_t depth = open_.size();
    if (c == ',' || c == '}' || c == ']') {
      // The member's value ended.
      if (in_id_ && depth == 1) in_id_ = false;
      if (in_op_ && depth == 2) in_op_ = false;
    } else if (id_armed_ || op_armed_) {
      if (id_armed_) {
        in_id_ = id_seen_ = true;
        id_long_ = false;
        id_text_.clear();
      }
      if (op_armed_) {
        in_op_ = op_seen_ = true;
        op_long_ = false;
        op_text_.clear();
      }
      id_armed_ = op_armed_ = false;
    }
    // Kept before structural runs, so an opening quote turns up in the copy although in_string_ is
    // not yet set.
    if (in_id_) keep(id_text_, id_long_, kIdMax, &c, 1);
    if (in_op_) keep(op_text_, op_long_, kOpMax, &c, 1);
    structural(c);
  }
}

bool MessageScan::whole() const {
  if (broken_ || in_string_ || !started_) return false;
  // A bare number or word has no closing byte to set done_; with nothing open it counts as ended.
  return done_ || open_.empty();
}

// Gives none when the text is not whole or the kept value does not parse, as with {"id":tru}, but
// JSON null when the top level is no object or "id" is absent or too long.
std::optional<Json> MessageScan::id() const {
  if (!whole()) return std::nullopt;
  if (!top_object_ || !id_seen_ || id_long_) return Json(nullptr);
  auto id = json::try_parse(id_text_);
  if (!id) return std::nullopt;
  return id;
}

// Parsing the kept text undoes its escapes; a value that is no string, such as 5, gives "".
std::string MessageScan::op() const {
  if (!whole() || !op_seen_ || op_long_) return {};
  auto op = json::try_parse(op_text_);
  return op && op->is_string() ? op->get<std::string>() : std::string();
}

}  // namespace tolvet::bridge
