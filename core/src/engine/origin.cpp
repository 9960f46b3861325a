/*
 * Turns a message's sender into one flat text key and back, so stored messages can be matched and
 * summed by sender and later given their sender again.
 */
#include "engine/origin.hpp"

#include "store/time.hpp"

#include <fmt/format.h>

namespace tolvet {

std::string origin_key(const MessageOrigin& origin) {
  switch (origin.kind) {
    case MessageOrigin::Kind::human: return "human";
    case MessageOrigin::Kind::system: return "system";
    case MessageOrigin::Kind::agent: return fmt::format("agent:{}:{}", origin.id, origin.slug);
  }
  return "system";
}

std::optional<MessageOrigin> origin_from_key(std::string_view key) {
  if (key == "human") return MessageOrigin::human();
  if (key == "system") return MessageOrigin::system();
  constexpr std::string_view kAgent = "agent:";
  if (!key.starts_with(kAgent)) return std::nullopt;
  const std::string_view rest = key.substr(kAgent.size());
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto id = db::parse_i64(rest.substr(0, colon));
  const std::string_view name = rest.substr(colon + 1);
  // The first colon ends the id, so "agent:12:a:b" leaves the name "a:b" and is refused. A slug
  // must be non-empty and colon-free to survive the round trip.
  if (!id || name.empty() || name.find(':') != std::string_view::npos) return std::nullopt;
  return MessageOrigin::agent(*id, std::string(name));
}

}  // namespace tolvet
