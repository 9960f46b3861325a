#pragma once

// An engine on a temporary data home with the chat services in its hooks, and one agent to send
// files to.

#include "chats/attachments.hpp"
#include "chats/hooks.hpp"
#include "crypto/crypto.hpp"
#include "engine_home.hpp"

#include <filesystem>
#include <string>

namespace tolvet::testing {

class ChatsHomeTest : public EngineHomeTest {
 protected:
  ChatsHomeTest() { chats::fill_hooks(options.hooks); }

  void SetUp() override {
    Tolvet& t = engine();
    const std::int64_t town = t.current_tolvet();  // before the store is held: its lock is not re-entrant
    agent = t.db()->mayor(town).id;
  }

  attach::Attachment send(const std::string& name, const std::string& bytes, const platform::Converters& c = {}) {
    return chats::attach(engine(), agent, name, crypto::base64_encode(bytes), c);
  }

  // A row written straight into the table, as a restored or older database might hold it.
  std::int64_t add_row(std::int64_t conversation, const std::string& name, const std::string& kind,
                       const std::string& path, std::int64_t size, const std::optional<std::string>& text,
                       const std::optional<std::string>& ocr) {
    auto db = engine().db();
    db->run(
        "INSERT INTO attachments(conversation_id, agent_id, name, kind, path, size, text, ocr, created_at) "
        "VALUES(?,?,?,?,?,?,?,?,'2026-01-01T00:00:00+00:00')",
        conversation, agent, name, kind, path, size, text, ocr);
    return db->last_insert_id();
  }

  std::int64_t conversation() { return engine().db()->current_conversation(agent); }

  std::filesystem::path folder(std::int64_t conversation_id) {
    return home() / "attachments" / std::to_string(conversation_id);
  }

  std::int64_t agent = 0;
};

}  // namespace tolvet::testing
