#include "providers/anthropic_stream.hpp"

#include "base/utf8.hpp"
#include "providers/json_read.hpp"

namespace tolvet::providers::anthropic {

namespace {

using json_read::trim;
using json_read::whole;

const Json& member(const Json& obj, const char* name) { return json_read::at(obj, name); }

// Appends the delta's text to the slot's member `name`.
void append_text(Json& slot, const char* name, const std::string* piece) {
  if (!slot.is_object()) slot = Json::object();
  Json& text = slot[name];
  if (!text.is_string()) text = std::string();
  // In place: a long answer grows by many small pieces.
  if (piece) text.get_ref<std::string&>() += *piece;
}

}  // namespace

std::optional<std::string> Assembler::event(const Json& ev) {
  const Json& type = member(ev, "type");
  if (!type.is_string()) return std::nullopt;
  const auto& t = type.get_ref<const std::string&>();

  if (t == "message_start") {
    message_ = member(ev, "message");
  } else if (t == "message_delta") {
    if (!message_.is_object()) message_ = Json::object();
    if (const Json& delta = member(ev, "delta"); delta.is_object())
      for (auto it = delta.begin(); it != delta.end(); ++it) message_[it.key()] = it.value();
    if (const Json& usage = member(ev, "usage"); usage.is_object()) {
      Json& into = message_["usage"];
      if (!into.is_object()) into = Json::object();
      for (auto it = usage.begin(); it != usage.end(); ++it)
        if (!it.value().is_null()) into[it.key()] = it.value();
    }
    if (const Json& tr = member(ev, "input_transformations"); tr.is_array()) message_["input_transformations"] = tr;
  } else if (t == "content_block_start") {
    auto i = whole(member(ev, "index"));
    if (!i || *i >= kMaxBlocks) return std::nullopt;
    if (*i >= blocks_.size()) blocks_.resize(*i + 1);
    blocks_[*i] = member(ev, "content_block");
  } else if (t == "content_block_delta") {
    const Json& delta = member(ev, "delta");
    const Json& dt = member(delta, "type");
    if (!dt.is_string()) return std::nullopt;
    const auto& d = dt.get_ref<const std::string&>();
    const auto index = whole(member(ev, "index"));
    const char* name = d == "text_delta" ? "text" : d == "thinking_delta" ? "thinking" : d == "input_json_delta" ? "partial_json" : nullptr;
    if (name) {
      const Json& piece = member(delta, name);
      std::string text = piece.is_string() ? piece.get<std::string>() : std::string();
      return this->delta(index, d, piece.is_string() ? &text : nullptr);
    }
    // A block that never started takes no deltas.
    if (!index || *index >= blocks_.size() || blocks_[*index].is_null()) return std::nullopt;
    Json& slot = blocks_[*index];
    if (d == "signature_delta") {
      if (!slot.is_object()) slot = Json::object();
      slot["signature"] = member(delta, "signature");
    } else if (d == "citations_delta") {
      if (!slot.is_object()) slot = Json::object();
      if (!slot["citations"].is_array()) slot["citations"] = Json::array();
      slot["citations"].push_back(member(delta, "citation"));
    }
  } else if (t == "content_block_stop") {
    auto i = whole(member(ev, "index"));
    if (!i) return std::nullopt;
    auto it = partial_.find(*i);
    if (it == partial_.end()) return std::nullopt;
    std::string text = std::move(it->second);
    partial_.erase(it);
    Json input = Json::object();
    if (auto body = trim(text); !body.empty()) {
      auto parsed = json::try_parse(body);
      if (parsed) input = std::move(*parsed);
    }
    if (*i < blocks_.size()) {
      if (!blocks_[*i].is_object()) blocks_[*i] = Json::object();
      blocks_[*i]["input"] = std::move(input);
    }
  }
  return std::nullopt;
}

std::optional<std::string> Assembler::delta(std::optional<std::uint64_t> index, std::string_view type,
                                            std::string* piece) {
  // A block that never started takes no deltas.
  if (!index || *index >= blocks_.size() || blocks_[*index].is_null()) return std::nullopt;
  Json& slot = blocks_[*index];
  if (type == "text_delta") {
    append_text(slot, "text", piece);
    if (piece && !piece->empty()) return std::move(*piece);
  } else if (type == "thinking_delta") {
    append_text(slot, "thinking", piece);
  } else if (type == "input_json_delta") {
    std::string& into = partial_[*index];
    if (piece) into += *piece;
  }
  return std::nullopt;
}

Json Assembler::finish() && {
  Json msg = message_.is_object() ? std::move(message_) : Json::object();
  Json content = Json::array();
  for (auto& b : blocks_)
    if (!b.is_null()) content.push_back(std::move(b));
  msg["content"] = std::move(content);
  return msg;
}

bool StreamReader::data(std::string_view payload) {
  // Text deltas, nearly every event of an answer, are read without building a tree; everything
  // else, and anything unusual about a delta, takes the full parse.
  using Kind = EventScan::Kind;
  if (scan_.scan(payload) && !scan_.repeated() && scan_.at(0).kind == Kind::text &&
      scan_.at(0).text == "content_block_delta" && scan_.at(2).kind == Kind::object && scan_.at(3).kind == Kind::text) {
    const std::string& type = scan_.at(3).text;
    const std::size_t slot = type == "text_delta" ? 4 : type == "thinking_delta" ? 5 : type == "input_json_delta" ? 6 : 0;
    if (slot) {
      auto& piece = scan_.at(slot);
      const auto index = scan_.at(1).kind == Kind::whole ? std::optional(scan_.at(1).whole) : std::nullopt;
      if (auto text = assembler_.delta(index, type, piece.kind == Kind::text ? &piece.text : nullptr)) {
        produced_text_ = true;
        if (sender_ && *sender_) (*sender_)(std::move(*text));
      }
      return true;
    }
  }
  auto parsed = json::try_parse(payload);
  if (!parsed) return true;
  if (member(*parsed, "type") == "error") {
    error_ = std::move(*parsed);
    return false;
  }
  if (auto piece = assembler_.event(*parsed)) {
    produced_text_ = true;
    if (sender_ && *sender_) (*sender_)(std::move(*piece));
  }
  return true;
}

bool StreamReader::feed(std::string_view bytes) {
  if (error_) return false;
  buffer_.append(bytes);
  std::string fixed;
  while (auto ev = buffer_.take_raw("\n\n")) {
    std::string_view rest = *ev;
    // Invalid UTF-8 is replaced before anything reads the event.
    if (!utf8::valid(rest)) {
      fixed = utf8::lossy(rest);
      rest = fixed;
    }
    for (;;) {
      const auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.starts_with("data:") && !data(trim(line.substr(5)))) return false;
      if (nl == std::string_view::npos) break;
    }
  }
  return true;
}

}  // namespace tolvet::providers::anthropic
