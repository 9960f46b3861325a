#pragma once

// Message and chat requests: talking to agents, reading and reshaping chats, stopping a task, searching.

#include "dispatch/arm.hpp"

#include <cstdint>
#include <string_view>

namespace tolvet::dispatch {

// What one `chat` answer holds at most of a session: its newest 2000 messages, and of those no more
// than 8 MiB of stored text and blocks, a long message counted by the head it shows (`db::Clip`).
inline constexpr std::int64_t kChatMessages = 2000;
inline constexpr std::int64_t kChatBytes = 8 << 20;
// The most of a message's text one `message_part` answer holds.
inline constexpr std::int64_t kMessagePart = 1 << 20;
// The line before them when older messages are left out.
inline constexpr std::string_view kEarlierNotShown =
    "Earlier messages of this long session are not shown here; only the newest are.";

Json arm(Tolvet& t, rpc::Say&& r);
Json arm(Tolvet& t, rpc::TryAgain&& r);
Json arm(Tolvet& t, rpc::Alternatives&& r);
Json arm(Tolvet& t, rpc::UseAlternative&& r);
Json arm(Tolvet& t, rpc::EditMessage&& r);
Json arm(Tolvet& t, rpc::SetChatModel&& r);
Json arm(Tolvet& t, rpc::StopTask&& r);
Json arm(Tolvet& t, rpc::NewChat&& r);
Json arm(Tolvet& t, rpc::Search&& r);
Json arm(Tolvet& t, rpc::Chat&& r);
Json arm(Tolvet& t, rpc::MessagePart&& r);
Json arm(Tolvet& t, rpc::Archive&& r);
Json arm(Tolvet& t, rpc::NewSession&& r);

}  // namespace tolvet::dispatch
