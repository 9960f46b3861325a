// Paired phones and the pairing codes shown on the Mac. Codes and device tokens are kept only as
// hashes; rows of devices are never deleted, revocation is final.
#include "store/devices.hpp"

#include "store/db.hpp"
#include "store/row.hpp"
#include "store/time.hpp"

#include <chrono>

namespace tolvet {

namespace db {

// The cast drops the fraction, so 1000.9 s reads as 1000. The expiry columns below are compared
// with this whole number, while created_at and last_seen hold text from db::now().
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(clock::now().time_since_epoch()).count();
}

namespace {

// A row of "SELECT * FROM devices".
Device device_from(const Stmt& s) {
  Row r(s);
  Device d;
  d.id = r.int64("id");
  d.name = r.text("name");
  d.created_at = r.text("created_at");
  d.last_seen = r.opt_text("last_seen");
  // Only whether the endpoint and the credential id are set is passed on; push_targets and
  // device_passkey read the values themselves.
  d.push = !s.is_null(r.index("push_endpoint"));
  d.passkey = !s.is_null(r.index("passkey_id"));
  auto until = r.opt_int64("passkey_setup_until");
  // Worked out at the moment of reading, so a Device kept for long can show a window that has
  // since closed. The last second counts: with 1900 stored it is open at 1900 and closed at 1901,
  // and NULL is closed.
  d.passkey_setup = until && *until >= unix_now();
  return d;
}

}  // namespace
}  // namespace db

OJson device_json(const Device& d) {
  OJson j;
  j["id"] = d.id;
  j["name"] = d.name;
  j["created_at"] = d.created_at;
  j["last_seen"] = json::opt<OJson>(d.last_seen);
  j["push"] = d.push;
  j["passkey"] = d.passkey;
  j["passkey_setup"] = d.passkey_setup;
  return j;
}

// Carries the same fields as device_json; a field added to one has to be added to the other by
// hand.
void to_json(Json& j, const Device& d) {
  j = Json::object();
  j["id"] = d.id;
  j["name"] = d.name;
  j["created_at"] = d.created_at;
  j["last_seen"] = json::opt(d.last_seen);
  j["push"] = d.push;
  j["passkey"] = d.passkey;
  j["passkey_setup"] = d.passkey_setup;
}

Device Db::device_add(std::string_view name, std::string_view token_hash, bool passkey_window) {
  const std::string now = db::now();
  std::optional<std::int64_t> until;
  // A phone paired at 1000 may set its key until 1900. Without a window the column stays NULL,
  // which device_passkey_set refuses.
  if (passkey_window) until = db::unix_now() + kPasskeySetupSeconds;
  run("INSERT INTO devices(name, token_hash, created_at, last_seen, passkey_setup_until) VALUES(?,?,?,?,?)", name,
      token_hash, now, now, until);
  auto s = prepare("SELECT * FROM devices WHERE id=?");
  s.bind_all(last_insert_id());
  if (!s.step()) throw db::no_rows();
  return db::device_from(s);
}

std::vector<Device> Db::devices() {
  auto s = prepare("SELECT * FROM devices WHERE revoked_at IS NULL ORDER BY id");
  std::vector<Device> out;
  while (s.step()) out.push_back(db::device_from(s));
  return out;
}

// A revoked phone answers nullopt just as an unknown id does, so callers cannot tell the two
// apart.
std::optional<Device> Db::device(std::int64_t id) {
  auto s = prepare("SELECT * FROM devices WHERE id=? AND revoked_at IS NULL");
  s.bind_all(id);
  if (!s.step()) return std::nullopt;
  return db::device_from(s);
}

// The Device returned holds last_seen as it was before this call, because the row is read first
// and stamped afterwards.
std::optional<Device> Db::device_by_token(std::string_view token_hash) {
  std::optional<Device> found;
  {
    // The inner block ends the reading statement before the UPDATE writes to the same row.
    auto s = prepare("SELECT * FROM devices WHERE token_hash=? AND revoked_at IS NULL");
    s.bind_all(token_hash);
    if (!s.step()) return std::nullopt;
    found = db::device_from(s);
  }
  run("UPDATE devices SET last_seen=? WHERE id=?", db::now(), found->id);
  return found;
}

// The row and its token_hash stay; setting revoked_at is what makes device_by_token pass over it.
// Push and passkey data are cleared in the same statement, so a revoked phone is never left half
// cleared.
void Db::device_revoke(std::int64_t id) {
  run("UPDATE devices SET revoked_at=?, push_endpoint=NULL, push_p256dh=NULL, push_auth=NULL, passkey_id=NULL, "
      "passkey_key=NULL, passkey_rp=NULL, passkey_setup_until=NULL WHERE id=?",
      db::now(), id);
}

void Db::device_set_push(std::int64_t id, const std::optional<PushSubscription>& sub) {
  if (sub)
    run("UPDATE devices SET push_endpoint=?, push_p256dh=?, push_auth=? WHERE id=?", sub->endpoint, sub->p256dh,
        sub->auth, id);
  else
    run("UPDATE devices SET push_endpoint=?, push_p256dh=?, push_auth=? WHERE id=?", nullptr, nullptr, nullptr, id);
}

std::vector<PushTarget> Db::push_targets() {
  auto s = prepare(
      "SELECT id, push_endpoint, push_p256dh, push_auth FROM devices "
      "WHERE revoked_at IS NULL AND push_endpoint IS NOT NULL ORDER BY id");
  std::vector<PushTarget> out;
  while (s.step()) {
    db::Row r(s);
    out.push_back({r.int64("id"), r.text("push_endpoint"), r.opt_text("push_p256dh").value_or(""),
                   r.opt_text("push_auth").value_or("")});
  }
  return out;
}

// Expired codes, used or not, are cleared whenever a new one is added. The strict < matches the >=
// in pair_code_take: a code expiring this very second is kept and can still be taken.
void Db::pair_code_add(std::string_view code_hash, std::int64_t expires_at, bool face_id) {
  run("DELETE FROM pair_codes WHERE expires_at < ?", db::unix_now());
  run("INSERT INTO pair_codes(code_hash, expires_at, face_id) VALUES(?,?,?)", code_hash, expires_at, face_id);
}

// Checking and marking are one UPDATE, so a code can be taken only once: a second call finds
// used_at set and gets nullopt. Mind the two levels of the result: nullopt means no valid code,
// while a contained false means a valid code whose face_id is off.
std::optional<bool> Db::pair_code_take(std::string_view code_hash) {
  auto s = prepare(
      "UPDATE pair_codes SET used_at=? WHERE code_hash=? AND used_at IS NULL AND expires_at >= ? RETURNING face_id");
  s.bind_all(db::now(), code_hash, db::unix_now());
  if (!s.step()) return std::nullopt;
  const bool face_id = s.int64(0) != 0;
  s.run();  // finish the statement so the update is complete before the handle is reused
  return face_id;
}

std::optional<DeviceKey> Db::device_passkey(std::int64_t id) {
  auto s = prepare(
      "SELECT passkey_id, passkey_key, passkey_rp, passkey_count FROM devices "
      "WHERE id=? AND revoked_at IS NULL AND passkey_id IS NOT NULL");
  s.bind_all(id);
  if (!s.step()) return std::nullopt;
  db::Row r(s);
  DeviceKey k;
  k.credential_id = r.text("passkey_id");
  k.public_key = r.opt_text("passkey_key").value_or("");
  k.rp = r.opt_text("passkey_rp").value_or("");
  // The counter is stored as a 64-bit integer, so the full range of a uint32 comes back unchanged.
  k.counter = static_cast<std::uint32_t>(r.int64("passkey_count"));
  return k;
}

// The WHERE clause holds the whole rule: the phone is not revoked, has no key yet and its window
// is open. Storing the key also closes the window, so a second key needs device_passkey_reset
// first.
bool Db::device_passkey_set(std::int64_t id, const DeviceKey& key) {
  run("UPDATE devices SET passkey_id=?, passkey_key=?, passkey_rp=?, passkey_count=?, passkey_setup_until=NULL "
      "WHERE id=? AND revoked_at IS NULL AND passkey_id IS NULL AND passkey_setup_until >= ?",
      key.credential_id, key.public_key, key.rp, static_cast<std::int64_t>(key.counter), id, db::unix_now());
  // Must directly follow the UPDATE, since another write would replace the count. Zero means that
  // one of the conditions failed and nothing was stored.
  return changes() == 1;
}

void Db::device_passkey_count(std::int64_t id, std::uint32_t counter) {
  run("UPDATE devices SET passkey_count=? WHERE id=?", static_cast<std::int64_t>(counter), id);
}

// Clearing passkey_id and opening a new window together is what lets device_passkey_set succeed
// again. For a revoked phone no row matches and nothing happens.
void Db::device_passkey_reset(std::int64_t id) {
  run("UPDATE devices SET passkey_id=NULL, passkey_key=NULL, passkey_rp=NULL, passkey_count=0, "
      "passkey_setup_until=? WHERE id=? AND revoked_at IS NULL",
      db::unix_now() + kPasskeySetupSeconds, id);
}

}  // namespace tolvet
