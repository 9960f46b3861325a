#include "chats/hooks.hpp"

#include "chats/chat_model.hpp"
#include "chats/turn_blocks.hpp"
#include "engine/engine.hpp"

namespace tolvet::chats {

void fill_hooks(EngineHooks& hooks) {
  if (!hooks.with_attachments) hooks.with_attachments = with_attachments;
  if (!hooks.picture_blocks) hooks.picture_blocks = picture_blocks;
  if (!hooks.chat_model) hooks.chat_model = chat_model;
}

}  // namespace tolvet::chats
