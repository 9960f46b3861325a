#pragma once

// What a phone is told: the notice's payload, the notice for a new petition, and quiet hours.

#include "base/clock.hpp"
#include "base/json.hpp"
#include "settings/settings.hpp"
#include "store/records.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tolvet::notify {

// The web interface's path a notice opens.
inline constexpr const char* kNoticeUrl = "/?panel=petitions";
// Longest name or text put into a title, and the longest body (characters).
inline constexpr std::size_t kTitleTextMax = 60;
inline constexpr std::size_t kBodyMax = 170;

// One notice. `group` names the task or settlement it belongs to; the test notice has none.
struct Payload {
  std::string title;
  std::string body;
  std::string tag;
  std::optional<std::string> group;
  std::string url = kNoticeUrl;
};

// {"title","body","tag","group","url"} in this order, without "group" when it has none.
OJson payload_json(const Payload& p);
// The compact JSON text a Web Push message carries.
std::string payload_text(const Payload& p);

// The notice "Notifications work." that Settings sends.
Payload test_notice();

// The title of a petition's notice, by its kind.
std::string title_for(const Petition& p);
// The notice for a new petition; `task` is the task it was filed in, when known.
Payload petition_notice(const Petition& p, std::optional<std::int64_t> task);

// Whether the settings' quiet hours cover the local hour of `now`.
bool quiet(const Settings& s, clock::Time now);

}  // namespace tolvet::notify
