// The manifest of a backup archive: writing it, reading it strictly, and checking an archive.
#include "backup/backup.hpp"

#include "backup/zip.hpp"
#include "store/time.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

#include <limits>

namespace tolvet::backup {

namespace {

// The most a manifest may take; ours are a few hundred bytes plus the settlement names.
constexpr std::uint64_t kManifestLimit = 4u << 20;

// Throws on a missing key, which is what makes a key mandatory; optional keys are looked up with
// `find` in parse_manifest instead.
const Json& member(const Json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end()) throw Error(std::string("the manifest has no ") + name);
  return *it;
}

Error wrong_type(const char* name, const char* what) {
  return Error(std::string("the manifest's ") + name + " is not " + what);
}

std::string text_member(const Json& j, const char* name) {
  const Json& v = member(j, name);
  if (!v.is_string()) throw wrong_type(name, "a text");
  return v.get<std::string>();
}

// Takes a whole number of zero or more whether the JSON library holds it as signed or unsigned. A
// -1, a 2.0 or a quoted "3" is refused, not converted.
std::uint64_t unsigned_value(const Json& v, const char* name, std::uint64_t max) {
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0))
    throw wrong_type(name, "a whole number");
  auto n = v.get<std::uint64_t>();
  // The range is checked on the 64-bit value, before parse_manifest narrows the version to 32
  // bits: 4294967296 would otherwise become 0 and pass for an old version.
  if (n > max) throw wrong_type(name, "a whole number in range");
  return n;
}

}  // namespace

Json info_json(const BackupInfo& info) {
  Json j = {{"format", info.format},     {"version", info.version},       {"created_at", info.created_at},
            {"app_version", info.app_version}, {"villages", info.villages}, {"agents", info.agents},
            {"files", info.files},       {"bytes", info.bytes},           {"workspaces", info.workspaces}};
  // The key is there only when something was skipped, so a reader must take its absence as none.
  if (!info.skipped.empty()) j["skipped"] = info.skipped;
  return j;
}

std::string stamp() { return db::stamp(); }

// parse_manifest requires the keys written here except `bytes` and `workspaces`, so dropping or
// renaming another makes new archives unreadable. The skipped files are not recorded in the
// archive.
std::string manifest_json(const BackupInfo& info) {
  OJson j = OJson::object();
  j["format"] = info.format;
  j["version"] = info.version;
  j["created_at"] = info.created_at;
  j["app_version"] = info.app_version;
  j["villages"] = info.villages;
  j["agents"] = info.agents;
  j["files"] = info.files;
  j["bytes"] = info.bytes;
  j["workspaces"] = info.workspaces;
  // With `replace`, bytes that are not valid UTF-8 in a name become replacement characters; the
  // default handler would throw and fail the backup.
  return j.dump(2, ' ', false, OJson::error_handler_t::replace);
}

// Checks that keys are present and of the right type, and ignores unknown ones. Whether the format
// and version are acceptable is left to read_manifest.
BackupInfo parse_manifest(std::string_view text) {
  Json j = json::parse(text);
  if (!j.is_object()) throw Error("the manifest is not a JSON object");
  BackupInfo info;
  info.format = text_member(j, "format");
  info.version = static_cast<std::uint32_t>(
      unsigned_value(member(j, "version"), "version", std::numeric_limits<std::uint32_t>::max()));
  info.created_at = text_member(j, "created_at");
  info.app_version = text_member(j, "app_version");
  const Json& villages = member(j, "villages");
  if (!villages.is_array()) throw wrong_type("villages", "a list of texts");
  for (const Json& v : villages) {
    if (!v.is_string()) throw wrong_type("villages", "a list of texts");
    info.villages.push_back(v.get<std::string>());
  }
  const auto any = std::numeric_limits<std::uint64_t>::max();
  info.agents = unsigned_value(member(j, "agents"), "agents", any);
  info.files = unsigned_value(member(j, "files"), "files", any);
  // An absent `bytes` or `workspaces` leaves the BackupInfo default, but one of the wrong type
  // still fails.
  if (auto it = j.find("bytes"); it != j.end()) info.bytes = unsigned_value(*it, "bytes", any);
  if (auto it = j.find("workspaces"); it != j.end()) {
    if (!it->is_boolean()) throw wrong_type("workspaces", "true or false");
    info.workspaces = it->get<bool>();
  }
  return info;
}

BackupInfo read_manifest(const std::filesystem::path& archive) {
  ArchiveReader zip(archive);
  std::int64_t index = zip.find("manifest.json");
  if (index < 0) throw Error("that isn't a Wendle backup", {"it has no manifest.json"});
  std::string text = zip.read_all(static_cast<std::uint64_t>(index), kManifestLimit, "the manifest is too large");
  BackupInfo info;
  try {
    info = parse_manifest(text);
  } catch (const Error& e) {
    throw Error::wrap("that isn't a Wendle backup", e);
  }
  if (info.format != kFormat) throw Error("that isn't a Wendle backup");
  // Versions 0 and 1 pass. The whole manifest has been parsed by now, so a later version gets this
  // message only if it still has the mandatory keys.
  if (info.version >= 2) throw Error("that backup is from a newer Wendle; update Wendle first");
  // The archive's own size replaces whatever the manifest said.
  info.bytes = zip.file_size();
  return info;
}

}  // namespace tolvet::backup
