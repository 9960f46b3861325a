/*
 * Connects the chat services to the engine by filling the hooks that are still empty; a hook set
 * beforehand stays, so a caller can put in its own.
 */
#include "chats/hooks.hpp"

#include "chats/chat_model.hpp"
#include "chats/context.hpp"
#include "chats/merge.hpp"
#include "chats/sessions.hpp"
#include "chats/turn_blocks.hpp"
#include "engine/engine.hpp"

namespace tolvet::chats {

void fill_hooks(EngineHooks& hooks) {
  if (!hooks.with_attachments) hooks.with_attachments = with_attachments;
  if (!hooks.picture_blocks) hooks.picture_blocks = picture_blocks;
  if (!hooks.chat_model) hooks.chat_model = chat_model;
  if (!hooks.with_shared_context) hooks.with_shared_context = with_shared_context;
  if (!hooks.in_temporary_chat) hooks.in_temporary_chat = in_temporary_chat;
  if (!hooks.merge_agents)
    hooks.merge_agents = [](const Tolvet& t, std::int64_t keep, std::int64_t absorb) {
      // The hook carries no new name, so the kept agent keeps its slug.
      return merge_agents(t, keep, absorb, std::nullopt);
    };
}

}  // namespace tolvet::chats
