#pragma once

#include "rpc/member.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Message, chat and note requests.
namespace tolvet::rpc {

struct Say {
  std::optional<std::int64_t> agent_id;  // none: the Mayor
  std::string text;
  std::optional<std::vector<std::int64_t>> attachments;  // ids stored before with `attach`
  static constexpr auto fields() {
    return std::tuple{member("agent_id", &Say::agent_id), member("text", &Say::text),
                      member("attachments", &Say::attachments)};
  }
};

struct Attach {
  std::int64_t agent_id = 0;
  std::string name;
  std::string data;  // base64, decoded by the engine
  static constexpr auto fields() {
    return std::tuple{member("agent_id", &Attach::agent_id), member("name", &Attach::name),
                      member("data", &Attach::data)};
  }
};

struct Attachments {
  std::int64_t agent_id = 0;
  static constexpr auto fields() { return std::tuple{member("agent_id", &Attachments::agent_id)}; }
};

struct AttachmentFile {
  std::int64_t id = 0;
  static constexpr auto fields() { return std::tuple{member("id", &AttachmentFile::id)}; }
};

// A stretch of one message's whole text, from byte `offset` (none: the start).
struct MessagePart {
  std::int64_t message_id = 0;
  std::optional<std::int64_t> offset;
  static constexpr auto fields() {
    return std::tuple{member("message_id", &MessagePart::message_id), member("offset", &MessagePart::offset)};
  }
};

struct ResumePaused {};

struct StopTask {
  std::optional<std::int64_t> task_id;
  std::optional<std::int64_t> agent_id;  // used when `task_id` is none
  static constexpr auto fields() {
    return std::tuple{member("task_id", &StopTask::task_id), member("agent_id", &StopTask::agent_id)};
  }
};

struct Search {
  std::string query;
  static constexpr auto fields() { return std::tuple{member("query", &Search::query)}; }
};

struct Chat {
  std::int64_t agent_id = 0;
  std::optional<std::int64_t> session_id;  // none: the current session
  static constexpr auto fields() {
    return std::tuple{member("agent_id", &Chat::agent_id), member("session_id", &Chat::session_id)};
  }
};

struct Notes {
  std::int64_t agent_id = 0;
  static constexpr auto fields() { return std::tuple{member("agent_id", &Notes::agent_id)}; }
};

struct SetNotes {
  std::int64_t agent_id = 0;
  std::string body;
  static constexpr auto fields() {
    return std::tuple{member("agent_id", &SetNotes::agent_id), member("body", &SetNotes::body)};
  }
};

struct Archive {
  std::int64_t agent_id = 0;
  std::string query;
  static constexpr auto fields() {
    return std::tuple{member("agent_id", &Archive::agent_id), member("query", &Archive::query)};
  }
};

struct NewSession {
  std::int64_t agent_id = 0;
  static constexpr auto fields() { return std::tuple{member("agent_id", &NewSession::agent_id)}; }
};

// The human's answer to a petition.
struct Answer {
  std::int64_t petition_id = 0;
  std::string action;  // "approve", "always", "deny" or "reply"; judged by the engine
  std::string text;
  static constexpr auto fields() {
    return std::tuple{member("petition_id", &Answer::petition_id), member("action", &Answer::action),
                      member("text", &Answer::text)};
  }
};

struct StopAll {};

struct RaiseToday {
  double amount = 0;  // US dollars
  static constexpr auto fields() { return std::tuple{member("amount", &RaiseToday::amount)}; }
};

struct Library {
  std::string query;
  static constexpr auto fields() { return std::tuple{member("query", &Library::query)}; }
};

struct Ledger {};

}  // namespace tolvet::rpc
