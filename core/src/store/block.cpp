#include "store/block.hpp"

#include "store/block_scan.hpp"
#include "store/db.hpp"
#include "store/row.hpp"
#include "base/decode.hpp"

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
    j["peer"] = json::opt<J>(r->peer);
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

enum class Kind { text, opt_text, boolean, any };
struct Field {
  std::string_view name;
  Kind kind;
  bool required;
};
struct Variant {
  std::string_view type;
  std::initializer_list<Field> fields;
};
// The members of each variant in declaration order.
const Variant kVariants[] = {
    {"text", {{"text", Kind::text, true}}},
    {"tool_use", {{"id", Kind::text, true}, {"name", Kind::text, true}, {"input", Kind::any, true}}},
    {"tool_result",
     {{"tool_use_id", Kind::text, true},
      {"name", Kind::text, false},
      {"content", Kind::text, true},
      {"is_error", Kind::boolean, false},
      {"peer", Kind::opt_text, false}}},
    {"opaque", {{"provider", Kind::text, true}, {"raw", Kind::any, true}}},
    {"image", {{"path", Kind::text, true}, {"media_type", Kind::text, true}, {"name", Kind::text, true}}},
};

const Json* member(const Json& obj, std::string_view name) {
  auto it = obj.find(name);
  return it == obj.end() ? nullptr : &*it;
}

bool repeats(const std::set<std::string>* repeated, std::string_view name) {
  return repeated && repeated->count(std::string(name));
}

// Checks the members of one variant as a typed reader would meet them: repeated and mistyped
// members first, then missing ones, each in declaration order. Members of other names are ignored.
void check(const Json& obj, const Variant& variant, const std::set<std::string>* repeated) {
  for (const auto& f : variant.fields) {
    if (repeats(repeated, f.name)) throw decode::duplicate_field(f.name);
    const Json* v = member(obj, f.name);
    if (!v) continue;
    if ((f.kind == Kind::text && !v->is_string()) || (f.kind == Kind::opt_text && !v->is_string() && !v->is_null()))
      throw decode::invalid_type(*v, "a string");
    if (f.kind == Kind::boolean && !v->is_boolean()) throw decode::invalid_type(*v, "a boolean");
  }
  for (const auto& f : variant.fields)
    if (f.required && !member(obj, f.name)) throw decode::missing_field(f.name);
}

Block read_block(const Json& obj, const std::set<std::string>* repeated) {
  if (!obj.is_object()) throw decode::invalid_type(obj, "internally tagged enum Block");
  if (repeats(repeated, "type")) throw decode::duplicate_field("type");
  const Json* tag = member(obj, "type");
  if (!tag) throw decode::missing_field("type");
  if (!tag->is_string()) throw decode::invalid_type(*tag, "variant identifier");
  const auto& type = tag->get_ref<const std::string&>();
  const Variant* variant = nullptr;
  for (const auto& v : kVariants)
    if (v.type == type) variant = &v;
  if (!variant) throw decode::unknown_variant(type, {"text", "tool_use", "tool_result", "opaque", "image"});
  check(obj, *variant, repeated);

  auto text = [&](std::string_view name) {
    const Json* v = member(obj, name);
    return v && v->is_string() ? v->get<std::string>() : std::string();
  };
  if (type == "text") return Block::Text{text("text")};
  if (type == "tool_use") return Block::ToolUse{text("id"), text("name"), obj.at("input")};
  if (type == "tool_result") {
    const Json* peer = member(obj, "peer");
    const Json* is_error = member(obj, "is_error");
    return Block::ToolResult{text("tool_use_id"), text("name"), text("content"), is_error && is_error->get<bool>(),
                             peer && peer->is_string() ? std::optional(peer->get<std::string>()) : std::nullopt};
  }
  if (type == "opaque") return Block::Opaque{text("provider"), obj.at("raw")};
  return Block::Image{text("path"), text("media_type"), text("name")};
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
  if (auto quick = blocks::scan(text)) return std::move(*quick);
  return blocks::parse(text);
}

std::vector<Block> blocks::parse(std::string_view text) {
  // The parser keeps the last of two equal keys, so the keys of each element object are watched
  // while parsing to find the ones given twice.
  std::vector<std::set<std::string>> seen;
  std::vector<std::set<std::string>> repeated;
  // Arrays and objects nested deeper than this are refused: copying or writing out such a value
  // recurses once per level, so a stored list nested without bound would exhaust the stack. Once
  // the limit is passed nothing more is kept.
  constexpr int kMaxDepth = 128;
  bool too_deep = false;
  auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (too_deep) return false;
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kMaxDepth) {
      too_deep = true;
      return false;
    }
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
  // The parser takes a NUL byte for the end of the text and would ignore whatever follows it.
  if (text.find('\0') != std::string_view::npos) throw Error("the text holds a NUL byte");
  Json list;
  // Every exception of the JSON library (a syntax error, a number beyond a double) becomes ours.
  auto ours = [](const Json::exception& e) {
    std::string what = e.what();
    auto pos = what.find("] ");
    return Error(pos == std::string::npos ? what : what.substr(pos + 2));
  };
  try {
    list = Json::parse(text, watch);
  } catch (const Json::exception& e) {
    throw ours(e);
  }
  if (too_deep) throw Error("recursion limit exceeded");
  if (!list.is_array()) throw decode::invalid_type(list, "a sequence");
  try {
    return read_list(list, &repeated);
  } catch (const Json::exception& e) {
    throw ours(e);
  }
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

MessageRow message_at(const Stmt& stmt) {
  Row row(stmt);
  MessageRow m;
  std::string blocks = row.text_at(7);
  m.id = row.int64_at(0);
  m.session_id = row.int64_at(1);
  m.agent_id = row.int64_at(2);
  m.role = row.text_at(3);
  m.kind = row.text_at(4);
  m.peer = row.opt_text_at(5);
  m.text = row.text_at(6);
  try {
    m.blocks = blocks_from_text(blocks);
  } catch (const Error&) {
    m.blocks.clear();  // a damaged or unknown stored list loads as no blocks; the text still shows
  }
  m.created_at = row.text_at(8);
  return m;
}

}  // namespace db
}  // namespace tolvet
