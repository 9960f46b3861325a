#include "dispatch/settlement.hpp"

#include "base/text.hpp"
#include "crypto/crypto.hpp"
#include "desktop/data_home.hpp"
#include "dispatch/share.hpp"
#include "base/utf8.hpp"
#include "store/seed.hpp"
#include "desktop/user_dirs.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "dispatch/snapshot.hpp"

namespace tolvet::dispatch {

namespace fs = std::filesystem;

std::pair<double, double> founding_spot(std::size_t settlements) {
  const double k = static_cast<double>(settlements) - 1.0;
  const double a = k * 2.39996;
  double r = (k * 0.12 + 1.0) * 105.0;
  for (;;) {
    const double x = r * std::cos(a);
    const double z = r * std::sin(a);
    const double w = 64.0 + 11.0 * std::sin(z / 27.0) + 5.0 * std::sin(1.3 + z / 11.0);
    if (std::abs(x - w) < 50.0 && r < 400.0) {
      r += 6.0;
      continue;
    }
    return {x, z};
  }
}

std::int64_t new_landscape_seed() {
  unsigned char bytes[4];
  crypto::random_fill(bytes, sizeof bytes);
  std::uint32_t v = 0;
  std::memcpy(&v, bytes, sizeof v);
  return static_cast<std::int64_t>(v % 999999u) + 1;
}


Json arm(Tolvet& t, rpc::Snapshot&&) { return snapshot(t); }
// A new settlement with only its Mayor, on the world map's spiral, made current.
Json arm(Tolvet& t, rpc::FoundTolvet&& r) {
  const std::size_t count = t.db()->tolvets().size();
  const auto [x, z] = founding_spot(count);
  const std::string model = t.settings().default_model;
  std::int64_t id = 0;
  {
    auto db = t.db();
    id = seed::found_tolvet(*db, text::trim(r.name), model, model, false, x, z);
  }
  t.db()->set_tolvet_seed(id, new_landscape_seed());
  const std::int64_t mayor = t.db()->mayor(id).id;
  t.spawn_agent(mayor);
  t.db()->kv_set("current_tolvet", std::to_string(id));
  t.emit(ev::Agents{});
  return Json{{"tolvet_id", id}};
}
Json arm(Tolvet& t, rpc::RenameTolvet&& r) {
  const std::string_view name = text::trim(r.name);
  if (name.empty()) throw Error("a wendle needs a name");
  t.db()->rename_tolvet(r.tolvet_id, name);
  t.emit(ev::Agents{});
  return Json::object();
}
Json arm(Tolvet& t, rpc::SelectTolvet&& r) {
  t.db()->kv_set("current_tolvet", std::to_string(r.tolvet_id));
  t.emit(ev::Agents{});
  return Json::object();
}
Json arm(Tolvet& t, rpc::Save&& r) { return Json{{"file", t.save(r.name)}}; }
// The save files, greatest name first: the newest save of each name leads its name's group.
Json arm(Tolvet& t, rpc::Saves&&) {
  std::error_code ec;
  fs::directory_iterator it(t.paths().saves, ec);
  if (ec) throw Error(ec.message(), {}, ec.value());
  std::vector<std::string> names;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = utf8::lossy(it->path().filename().string());
    if (name.size() >= 7 && name.ends_with(".tolvet")) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end(), std::greater<>());
  return Json(names);
}
// Writes a picture or clip the page made into the user's Downloads folder and shows it there: the
// folder the user's settings name, else "Downloads" in the home folder, made when it is missing.
// The answer's path says where it went.
Json arm(Tolvet& t, rpc::SaveShare&& r) {
  std::optional<std::string> bytes = crypto::base64_decode(r.data);
  if (!bytes) throw Error("that file didn't arrive whole");
  std::optional<fs::path> folder = platform::downloads_dir();
  if (!folder)
    if (auto home = platform::user_home()) folder = *home / "Downloads";
  if (!folder) throw Error("no Downloads folder");
  fs::path written = write_share(*folder, r.name, r.ext, *bytes);
  try {
    t.hooks().open_file(written, true);
  } catch (const std::exception&) {
    // Showing the file is a courtesy; it is saved either way.
  }
  Json file = written.has_filename() ? Json(utf8::lossy(written.filename().string())) : Json(nullptr);
  return Json{{"path", utf8::lossy(written.string())}, {"file", file}};
}
Json arm(Tolvet& t, rpc::Load&& r) {
  t.load(r.file);
  return Json::object();
}

}  // namespace tolvet::dispatch
