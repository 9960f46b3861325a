#pragma once

// Puts the chat services into the engine's hooks where the engine is put together.

namespace tolvet {

struct EngineHooks;

namespace chats {

// Fills `with_attachments`, `picture_blocks` and `chat_model` where they are still empty.
void fill_hooks(EngineHooks& hooks);

}  // namespace chats
}  // namespace tolvet
