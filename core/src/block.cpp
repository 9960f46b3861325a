#include "block.hpp"

#include "db.hpp"
#include "db_row.hpp"
#include "decode.hpp"

#include <set>

namespace tolvet {

namespace {


template <typename J>
J block_json(const Block& b) {
  J j = J::object();
  j["type"] = std::string(b.type());
  if (auto* t = b.as<Block::Text>()) {
    j["text"] = t->text;
  } else if (auto* u = b.as<Block::ToolUse>()) {
    j["id"] = u->id;
    j["name"] = u->name;
    j["input"] = J(u->input);
  } else if (auto* r = b.as<Block::ToolResult>()) {
    j["tool_use_id"] = r->tool_use_id;
    j["name"] = r->name;
    j["content"] = r->content;
    j["is_error"] = r->is_error;
    j["peer"] = r->peer ? J(*r->peer) : J(nullptr);
  } else if (auto* o = b.as<Block::Opaque>()) {
    j["provider"] = o->provider;
    j["raw"] = J(o->raw);
  } else if (auto* i = b.as<Block::Image>()) {
    j["path"] = i->path;
    j["media_type"] = i->media_type;
    j["name"] = i->name;
  }
  return j;
}

// The members of one block object, with the names the source text gave more than once.
class Members {
 public:
  Members(const Json& obj, const std::set<std::string>* repeated) : obj_(obj), repeated_(repeated) {}

  // The member's value, or nullptr when absent; a repeated member fails.
  const Json* find(std::string_view name) const {
    if (repeated_ && repeated_->count(std::string(name))) throw decode::duplicate_field(name);
    auto it = obj_.find(name);
    return it == obj_.end() ? nullptr : &*it;
  }
  const Json& required(std::string_view name) const {
    const Json* v = find(name);
    if (!v) throw decode::missing_field(name);
    return *v;
  }
  std::string text(std::string_view name) const { return as_text(required(name)); }
  Json any(std::string_view name) const { return required(name); }

  static std::string as_text(const Json& v) {
    if (!v.is_string()) throw decode::invalid_type(v, "a string");
    return v.get<std::string>();
  }

 private:
  const Json& obj_;
  const std::set<std::string>* repeated_;
};

Block read_block(const Json& obj, const std::set<std::string>* repeated) {
  if (!obj.is_object()) throw decode::invalid_type(obj, "internally tagged enum Block");
  Members m(obj, repeated);
  const Json* tag = m.find("type");
  if (!tag) throw decode::missing_field("type");
  if (!tag->is_string()) throw decode::invalid_type(*tag, "variant identifier");
  const auto& type = tag->get_ref<const std::string&>();
  if (type == "text") return Block::Text{m.text("text")};
  if (type == "tool_use") {
    Block::ToolUse u;
    u.id = m.text("id");
    u.name = m.text("name");
    u.input = m.any("input");
    return u;
  }
  if (type == "tool_result") {
    Block::ToolResult r;
    r.tool_use_id = m.text("tool_use_id");
    if (const Json* v = m.find("name")) r.name = Members::as_text(*v);
    r.content = m.text("content");
    if (const Json* v = m.find("is_error")) {
      if (!v->is_boolean()) throw decode::invalid_type(*v, "a boolean");
      r.is_error = v->get<bool>();
    }
    if (const Json* v = m.find("peer"); v && !v->is_null()) r.peer = Members::as_text(*v);
    return r;
  }
  if (type == "opaque") {
    Block::Opaque o;
    o.provider = m.text("provider");
    o.raw = m.any("raw");
    return o;
  }
  if (type == "image") {
    Block::Image i;
    i.path = m.text("path");
    i.media_type = m.text("media_type");
    i.name = m.text("name");
    return i;
  }
  throw decode::unknown_variant(type, {"text", "tool_use", "tool_result", "opaque", "image"});
}

std::vector<Block> read_list(const Json& list, const std::vector<std::set<std::string>>* repeated) {
  if (!list.is_array()) throw decode::invalid_type(list, "a sequence");
  std::vector<Block> out;
  out.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i)
    out.push_back(read_block(list[i], repeated ? &(*repeated)[i] : nullptr));
  return out;
}

}  // namespace

std::string_view Block::type() const {
  static constexpr std::string_view names[] = {"text", "tool_use", "tool_result", "opaque", "image"};
  return names[v.index()];
}

void to_json(Json& j, const Block& b) { j = block_json<Json>(b); }
void to_json(OJson& j, const Block& b) { j = block_json<OJson>(b); }

std::string blocks_to_text(const std::vector<Block>& blocks) {
  OJson list = OJson::array();
  for (const auto& b : blocks) list.push_back(block_json<OJson>(b));
  return json::dump(list);
}

std::vector<Block> blocks_from_json(const Json& list) { return read_list(list, nullptr); }

std::vector<Block> blocks_from_text(std::string_view text) {
  // The parser keeps the last of two equal keys, so the keys of each element object are watched
  // while parsing to find the ones given twice.
  std::vector<std::set<std::string>> seen;
  std::vector<std::set<std::string>> repeated;
  auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (depth == 1 && (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start ||
                       event == Json::parse_event_t::value)) {
      seen.emplace_back();
      repeated.emplace_back();
    }
    if (event == Json::parse_event_t::value && parsed.is_number_integer() && !parsed.is_number_unsigned() &&
        parsed.get<std::int64_t>() == 0) {
      parsed = -0.0;  // only "-0" reads as a signed zero: keep its sign as the other parsers do
    } else if (depth == 2 && event == Json::parse_event_t::key && !seen.empty()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (!seen.back().insert(key).second) repeated.back().insert(key);
    }
    return true;
  };
  Json list;
  try {
    list = Json::parse(text, watch);
  } catch (const Json::parse_error& e) {
    std::string what = e.what();
    auto pos = what.find("] ");
    throw Error(pos == std::string::npos ? what : what.substr(pos + 2));
  }
  if (!list.is_array()) throw decode::invalid_type(list, "a sequence");
  return read_list(list, &repeated);
}

namespace db {

MessageRow message_from(const Stmt& stmt) {
  Row row(stmt);
  MessageRow m;
  std::string blocks = row.text("blocks");
  m.id = row.int64("id");
  m.session_id = row.int64("session_id");
  m.agent_id = row.int64("agent_id");
  m.role = row.text("role");
  m.kind = row.text("kind");
  m.peer = row.opt_text("peer");
  m.text = row.text("text");
  try {
    m.blocks = blocks_from_text(blocks);
  } catch (const Error&) {
    m.blocks.clear();  // a damaged or unknown stored list loads as no blocks; the text still shows
  }
  m.created_at = row.text("created_at");
  return m;
}

}  // namespace db
}  // namespace tolvet
