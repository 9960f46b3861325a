#include "providers/anthropic_stream.hpp"

#include "providers/json_read.hpp"

namespace tolvet::providers::anthropic {

namespace {

using json_read::trim;
using json_read::whole;

const Json& member(const Json& obj, const char* name) { return json_read::at(obj, name); }

// Appends the delta's text member to the slot's member of the same name.
void append_text(Json& slot, const char* name, const Json& piece) {
  if (!slot.is_object()) slot = Json::object();
  Json& text = slot[name];
  if (!text.is_string()) text = std::string();
  // In place: a long answer grows by many small pieces.
  if (piece.is_string()) text.get_ref<std::string&>() += piece.get_ref<const std::string&>();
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
    auto i = whole(member(ev, "index"));
    // A block that never started takes no deltas.
    if (!i || *i >= blocks_.size() || blocks_[*i].is_null()) return std::nullopt;
    Json& slot = blocks_[*i];
    const Json& delta = member(ev, "delta");
    const Json& dt = member(delta, "type");
    if (!dt.is_string()) return std::nullopt;
    const auto& d = dt.get_ref<const std::string&>();
    if (d == "text_delta") {
      const Json& piece = member(delta, "text");
      append_text(slot, "text", piece);
      if (piece.is_string() && !piece.get_ref<const std::string&>().empty()) return piece.get<std::string>();
    } else if (d == "thinking_delta") {
      append_text(slot, "thinking", member(delta, "thinking"));
    } else if (d == "signature_delta") {
      if (!slot.is_object()) slot = Json::object();
      slot["signature"] = member(delta, "signature");
    } else if (d == "citations_delta") {
      if (!slot.is_object()) slot = Json::object();
      if (!slot["citations"].is_array()) slot["citations"] = Json::array();
      slot["citations"].push_back(member(delta, "citation"));
    } else if (d == "input_json_delta") {
      const Json& piece = member(delta, "partial_json");
      std::string& into = partial_[*i];
      if (piece.is_string()) into += piece.get_ref<const std::string&>();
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

Json Assembler::finish() && {
  Json msg = message_.is_object() ? std::move(message_) : Json::object();
  Json content = Json::array();
  for (auto& b : blocks_)
    if (!b.is_null()) content.push_back(std::move(b));
  msg["content"] = std::move(content);
  return msg;
}

bool StreamReader::feed(std::string_view bytes) {
  if (error_) return false;
  buffer_.append(bytes);
  while (auto ev = buffer_.take("\n\n")) {
    std::string_view rest = *ev;
    for (;;) {
      const auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.starts_with("data:")) {
        auto parsed = json::try_parse(trim(line.substr(5)));
        if (parsed) {
          if (member(*parsed, "type") == "error") {
            error_ = std::move(*parsed);
            return false;
          }
          if (auto piece = assembler_.event(*parsed)) {
            produced_text_ = true;
            if (sender_ && *sender_) (*sender_)(std::move(*piece));
          }
        }
      }
      if (nl == std::string_view::npos) break;
    }
  }
  return true;
}

}  // namespace tolvet::providers::anthropic
