#include "providers/openai.hpp"

#include "base/utf8.hpp"
#include "base/clock.hpp"
#include "providers/json_read.hpp"
#include "providers/wire_helpers.hpp"

#include <fmt/format.h>

namespace tolvet::providers::openai {

namespace {

using json_read::at;

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

Json tool_call(std::string id, std::string name, std::string arguments) {
  return {{"id", std::move(id)},
          {"type", "function"},
          {"function", {{"name", std::move(name)}, {"arguments", std::move(arguments)}}}};
}

std::string left_trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r' ||
                        s.front() == '\f' || s.front() == '\v'))
    s.remove_prefix(1);
  return std::string(s);
}

}  // namespace

std::optional<std::string> Chunks::chunk(const Json& c) {
  if (const Json& u = at(c, "usage"); u.is_object()) usage = u;
  const Json& choices = at(c, "choices");
  if (!choices.is_array() || choices.empty()) return std::nullopt;
  const Json& first = choices[0];
  if (const auto* reason = json_read::text(at(first, "finish_reason"))) finish_reason = *reason;
  const Json& delta = at(first, "delta");
  if (const Json& tcs = at(delta, "tool_calls"); tcs.is_array()) {
    for (const auto& tc : tcs) {
      const std::uint64_t index = json_read::whole(at(tc, "index")).value_or(0);
      if (index >= kMaxCalls) continue;
      Call& call = calls[index];
      if (const auto* id = json_read::text(at(tc, "id"))) call.id = *id;
      const Json& fn = at(tc, "function");
      if (const auto* name = json_read::text(at(fn, "name"))) call.name += *name;
      if (const auto* args = json_read::text(at(fn, "arguments"))) call.arguments += *args;
    }
  }
  const auto* content = json_read::text(at(delta, "content"));
  if (!content || content->empty()) return std::nullopt;
  return this->content(*content);
}

std::optional<std::string> Chunks::content(std::string piece) {
  text += piece;
  if (piece.find("<think>") != std::string::npos) {
    in_think = true;
  } else if (!in_think) {
    return piece;
  }
  if (auto end = piece.rfind("</think>"); end != std::string::npos) {
    in_think = false;
    std::string after = left_trimmed(std::string_view(piece).substr(end + 8));
    if (!after.empty()) return after;
  }
  return std::nullopt;
}

Json Chunks::finish() && {
  Json message = {{"role", "assistant"}, {"content", std::move(text)}};
  if (!calls.empty()) {
    Json list = Json::array();
    for (auto& [index, call] : calls)
      list.push_back(tool_call(std::move(call.id), std::move(call.name), std::move(call.arguments)));
    message["tool_calls"] = std::move(list);
  }
  Json choice = {{"message", std::move(message)}, {"finish_reason", finish_reason ? Json(*finish_reason) : Json()}};
  return {{"choices", Json::array({std::move(choice)})}, {"usage", std::move(usage)}};
}

bool StreamReader::feed(std::string_view bytes) {
  if (done_) return false;
  buffer_.append(bytes);
  std::string fixed;
  while (auto raw = buffer_.take_raw("\n")) {
    std::string_view line = *raw;
    // Invalid UTF-8 is replaced before anything reads the line.
    if (!utf8::valid(line)) {
      fixed = utf8::lossy(line);
      line = fixed;
    }
    line = json_read::trim(line);
    if (!line.starts_with("data:")) continue;
    std::string_view data = json_read::trim(line.substr(5));
    if (data == "[DONE]") {
      done_ = true;
      return false;
    }
    std::optional<std::string> piece;
    // A chunk with nothing but answer text and a finish reason, nearly every chunk of an answer,
    // is read without building a tree; usage, tool calls and anything unusual take the full parse.
    using Kind = EventScan::Kind;
    if (scan_.scan(data) && !scan_.repeated() && scan_.at(0).kind != Kind::object && scan_.at(3).kind != Kind::array) {
      if (scan_.at(1).kind == Kind::text) chunks_.finish_reason = std::move(scan_.at(1).text);
      if (auto& content = scan_.at(2); content.kind == Kind::text && !content.text.empty())
        piece = chunks_.content(std::move(content.text));
    } else {
      auto parsed = json::try_parse(data);
      if (!parsed) continue;
      piece = chunks_.chunk(*parsed);
    }
    if (piece && sender_ && *sender_) (*sender_)(std::move(*piece));
  }
  return true;
}

std::string strip_think(std::string_view input) {
  std::string text(input);
  for (;;) {
    const auto open = text.find("<think>");
    const auto close = text.find("</think>");
    if (open == std::string::npos || close == std::string::npos || close < open) break;
    text.erase(open, close + 8 - open);
  }
  return std::string(json_read::trim(text));
}

Json to_wire(const ChatRequest& req, bool pictures) {
  Json out = Json::array();
  out.push_back({{"role", "system"}, {"content", req.system}});

  std::vector<ChatMsg> copies = with_old_visuals_noted(req.messages);
  const auto kept = visuals_kept(req.messages);
  for (std::size_t m = 0; m < copies.size(); ++m)
    for (std::size_t b = 0; b < copies[m].blocks.size(); ++b)
      if (const auto* img = copies[m].blocks[b].as<Block::Image>(); img && kept.count({m, b}) && img->media_type == "application/pdf")
        copies[m].blocks[b] = Block::Text{fmt::format("[a scanned PDF, {}, was attached, but this model can't read it]", img->name)};

  for (const auto& msg : merged(copies)) {
    std::vector<std::string> texts;
    if (msg.role == "assistant") {
      Json calls = Json::array();
      for (const auto& b : msg.blocks) {
        if (const auto* t = b.as<Block::Text>()) texts.push_back(t->text);
        if (const auto* u = b.as<Block::ToolUse>()) calls.push_back(tool_call(u->id, u->name, json::dump(u->input)));
      }
      Json wire = {{"role", "assistant"}, {"content", joined(texts, "\n")}};
      if (!calls.empty()) wire["tool_calls"] = std::move(calls);
      out.push_back(std::move(wire));
      continue;
    }
    Json parts = Json::array();
    for (const auto& b : msg.blocks) {
      if (const auto* t = b.as<Block::Text>()) {
        texts.push_back(t->text);
      } else if (const auto* r = b.as<Block::ToolResult>()) {
        out.push_back({{"role", "tool"}, {"tool_call_id", r->tool_use_id}, {"content", r->content}});
      } else if (const auto* img = b.as<Block::Image>()) {
        if (!pictures) {
          texts.push_back(fmt::format("[a picture, {}, was attached, but this model can't see pictures]", img->name));
        } else if (auto data = image_b64(img->path, req.attachments)) {
          parts.push_back({{"type", "image_url"}, {"image_url", {{"url", fmt::format("data:{};base64,{}", img->media_type, *data)}}}});
        } else {
          texts.push_back(fmt::format("[the picture {} is no longer on this Mac]", img->name));
        }
      }
    }
    if (!parts.empty()) {
      Json content = Json::array({{{"type", "text"}, {"text", joined(texts, "\n\n")}}});
      for (auto& p : parts) content.push_back(std::move(p));
      out.push_back({{"role", "user"}, {"content", std::move(content)}});
    } else if (!texts.empty()) {
      out.push_back({{"role", "user"}, {"content", joined(texts, "\n\n")}});
    }
  }
  return out;
}

ChatResponse read_completion(const Json& completion) {
  ChatResponse r;
  const Json& choices = at(completion, "choices");
  static const Json none;
  const Json& choice = choices.is_array() && !choices.empty() ? choices[0] : none;
  const Json& message = at(choice, "message");
  if (const auto* content = json_read::text(at(message, "content")))
    if (std::string text = strip_think(*content); !text.empty()) r.blocks.push_back(Block::Text{std::move(text)});
  if (const Json& calls = at(message, "tool_calls"); calls.is_array()) {
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const Json& fn = at(calls[i], "function");
      const Json& args = at(fn, "arguments");
      Json input = Json::object();
      if (args.is_object()) {
        input = args;
      } else if (const auto* text = json_read::text(args)) {
        if (auto parsed = json::try_parse(*text)) input = std::move(*parsed);
      }
      std::string id = json_read::text_or(at(calls[i], "id"));
      if (id.empty()) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now().time_since_epoch()).count();
        id = fmt::format("call_{}_{}", ms < 0 ? 0 : ms, i);
      }
      r.blocks.push_back(Block::ToolUse{std::move(id), json_read::text_or(at(fn, "name")), std::move(input)});
    }
  }
  r.stop_reason = json_read::text_or(at(choice, "finish_reason"));
  const Json& usage = at(completion, "usage");
  r.input_tokens = json_read::whole(at(usage, "prompt_tokens")).value_or(0);
  r.output_tokens = json_read::whole(at(usage, "completion_tokens")).value_or(0);
  return r;
}

ChatResponse chat(const http::Client& http, std::string_view base_url, const std::optional<Secret>& api_key,
                  std::string_view model, const ChatRequest& req, bool pictures) {
  Json body = {{"model", model}, {"messages", to_wire(req, pictures)}, {"max_tokens", req.max_tokens}};
  if (!req.tools.empty()) {
    Json tools = Json::array();
    for (const auto& t : req.tools)
      tools.push_back({{"type", "function"},
                       {"function", {{"name", t.name}, {"description", t.description}, {"parameters", t.input_schema}}}});
    body["tools"] = std::move(tools);
  }
  if (req.temperature) body["temperature"] = *req.temperature;
  if (req.stream) {
    body["stream"] = true;
    body["stream_options"] = {{"include_usage", true}};
  }

  http::Request hr;
  hr.method = "POST";
  hr.url = http::trim_slashes(base_url) + "/chat/completions";
  hr.headers = {{"content-type", "application/json"}};
  if (api_key) hr.secret_headers.emplace_back("authorization", http::bearer(*api_key));
  hr.body = json::dump(body);
  hr.stop = req.stop;

  StreamReader reader(req.stream ? &req.stream : nullptr);
  http::Stream stream{[](const http::Response& head) {
                        auto type = head.header("content-type");
                        return head.ok() && type && type->find("event-stream") != std::string::npos;
                      },
                      [&reader](std::string_view chunk) { return reader.feed(chunk); }};
  http::Response resp = http.send(hr, stream);
  if (resp.streamed) return read_completion(std::move(reader).finish());

  Json doc = json::try_parse(resp.body).value_or(Json());
  if (resp.ok()) return read_completion(doc);
  const auto* message = json_read::text(at(at(doc, "error"), "message"));
  throw Error(fmt::format("{} {}: {}", base_url, resp.status, message ? *message : json::dump(doc)));
}

}  // namespace tolvet::providers::openai
