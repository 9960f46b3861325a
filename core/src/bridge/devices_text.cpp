#include "bridge/devices_text.hpp"

#include "base/json.hpp"

#include <algorithm>
#include <vector>

namespace tolvet::bridge {

std::shared_ptr<const std::string> DevicesText::read(Db& db) {
  const WriteMark now = db.write_mark();
  {
    std::lock_guard lock(mu_);
    if (text_ && mark_ == now) return text_;
  }
  const std::vector<Device> devices = db.devices();
  auto text = std::make_shared<const std::string>(json::dump(Json(devices)));
  // A phone's window to set up its passkey closes with the clock, not by a write: while one is
  // open the text is made afresh each time.
  const bool timed = std::any_of(devices.begin(), devices.end(), [](const Device& d) { return d.passkey_setup; });
  std::lock_guard lock(mu_);
  ++reads_;
  // The caller holds the connection, so nothing was written through it meanwhile.
  mark_ = now;
  text_ = timed ? nullptr : text;
  return text;
}

std::uint64_t DevicesText::reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

}  // namespace tolvet::bridge
