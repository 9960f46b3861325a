/*
 * Turns a petition into the text a phone shows. The kind picks the title, the petition's ask
 * becomes the body, and ids form the tag and the group; the finished payload is then written out
 * as JSON. The functions keep no state of their own, and the quiet-hours test works only from the
 * settings and time passed in.
 */
#include "notify/notice.hpp"

#include "pricing/model.hpp"
#include "providers/rehearsal.hpp"

#include <ctime>

namespace tolvet::notify {

namespace {

// The detail's text member `name`, else "a service"; clipped for a title.
std::string detail_text(const Json& detail, const char* name) {
  if (detail.is_object()) {
    auto it = detail.find(name);
    if (it != detail.end() && it->is_string()) return model::clip(it->get<std::string>(), kTitleTextMax);
  }
  return "a service";
}

}  // namespace

OJson payload_json(const Payload& p) {
  OJson j;
  j["title"] = p.title;
  j["body"] = p.body;
  j["tag"] = p.tag;
  if (p.group) j["group"] = *p.group;
  j["url"] = p.url;
  return j;
}

std::string payload_text(const Payload& p) { return json::dump(payload_json(p)); }

Payload test_notice() {
  return Payload{"Wendle", "Notifications work. Petitions will arrive here.", "tolvet-test", std::nullopt, kNoticeUrl};
}

std::string title_for(const Petition& p) {
  // Without an agent the title speaks of "The wendle", so each title below has a name to use.
  const std::string name = p.agent ? model::clip(providers::rehearsal::upper(*p.agent), kTitleTextMax) : std::string("The wendle");
  const std::string& k = p.kind;
  if (k == "fault") return name + " hit a fault";
  if (k == "budget") return "Budget reached: everyone has stopped";
  if (k == "sandbox") return name + " wants to go beyond the sandbox";
  if (k == "question") return "A question from " + name;
  if (k == "objection") return name + " objects";
  if (k == "new_agent") return name + " proposes a new cottage";
  if (k == "web_after_read") return name + " wants to go online after reading " + detail_text(p.detail, "read");
  if (k == "connector_write") return name + " wants to write to " + detail_text(p.detail, "connector");
  // Kinds not listed above end here too, so an unfamiliar one still gets a title.
  return name + " needs you";
}

Payload petition_notice(const Petition& p, std::optional<std::int64_t> task) {
  Payload out;
  out.title = title_for(p);
  // A longer ask keeps its first 170 characters, and clip then adds a space and an ellipsis.
  out.body = model::clip(p.ask, kBodyMax);
  out.tag = "petition-" + std::to_string(p.id);
  // Petition 12 filed in task 5 gets the tag "petition-12" and the group "task-5"; without a task,
  // and with tolvet_id 3, the group is "village-3".
  out.group = task ? "task-" + std::to_string(*task) : "village-" + std::to_string(p.tolvet_id);
  return out;
}

bool quiet(const Settings& s, clock::Time now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  // When the local time cannot be worked out, the notice is not held back.
  if (!::localtime_r(&t, &local)) return false;
  return s.phone.quiet_at(static_cast<unsigned>(local.tm_hour));
}

}  // namespace tolvet::notify
