/*
 * Moves one sealed archive between the data home and the service. Turning it on puts a recovery
 * code in the vault; the key decoded from that code both seals the archive and names its address
 * at the service. An upload exports to a temporary file, reads it, seals it, sends it and then
 * records time and size. `now` adds the recording of failures, and `scheduled` wraps `now` so that
 * the clock gets a line on standard error instead of an exception. A restore goes the other way,
 * but only stages the archive for the next start. Uploads and the staging of restores share one
 * process-wide mutex.
 */
#include "cloud/backup.hpp"

#include "backup/files.hpp"
#include "base/files.hpp"
#include "cloud/service.hpp"
#include "settings/vault.hpp"
#include "store/time.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace tolvet::cloud_backup {

namespace fs = std::filesystem;

namespace {

// One cloud backup or restore at a time: the clock's and the human's never overlap.
std::mutex& one_at_a_time() {
  static std::mutex mu;
  return mu;
}

// A temporary file name in the data home no other backup of this or another process uses.
fs::path temporary(const Tolvet& t, std::string_view kind) {
  static std::atomic<unsigned> counter{0};
  // With pid 4711 the first call for "cloud-backup" gives ".cloud-backup-4711-0.wendle"; the pid
  // keeps processes apart and the counter keeps calls within one process apart.
  return t.paths().home / ("." + std::string(kind) + "-" + std::to_string(::getpid()) + "-" +
                           std::to_string(counter.fetch_add(1)) + ".wendle");
}

void remove_quietly(const fs::path& p) {
  // The error-code form doesn't throw on a failed removal, which matters in the catch blocks
  // below: a second exception there would replace the one being passed on.
  std::error_code ec;
  fs::remove(p, ec);
}

// The archive, bounded by what a blob may hold.
std::string read_archive(const fs::path& p) {
  try {
    // The limit is the largest archive whose sealed blob still fits. It is enforced again while
    // reading because the file could have grown since its size was taken.
    return read_bounded(p, kMaxBlob - kBlobOverhead, "the archive grew while it was read");
  } catch (const std::exception& e) {
    throw Error::wrap("reading the backup", e);
  }
}

std::string route(const Settings& s, const Secret& key) { return cloud::url(s, "/v1/backups/" + lookup_of(key)); }

bool is_2xx(long status) { return status >= 200 && status <= 299; }

// Keeps a failed attempt for the settings view. Not being able to keep it never hides the failure.
void keep_failure(const Tolvet& t, const std::string& why) {
  try {
    auto g = t.db();
    Tx tx(*g);
    g->kv_set(kFailedAtKey, db::now());
    g->kv_set(kErrorKey, why);
    tx.commit();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cloud backup failure not kept: %s\n", error_text(e).c_str());
  }
}

}  // namespace

std::optional<Secret> backup_key(Tolvet t) {
  auto code = vault::get(t.paths().home, kVaultName);
  if (!code) return std::nullopt;
  // Only a code that doesn't decode reads as "off"; an exception from the vault lookup above lies
  // outside this block and reaches the caller.
  try {
    return key_of(code->expose());
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::string enable(Tolvet t) {
  if (backup_key(t)) throw Error("cloud backup is already on");
  Secret key = new_key();
  std::string code = code_of(key);
  // The code is stored before it is answered, so a code that a person gets to see is one the vault
  // has already taken.
  vault::put(t.paths().home, kVaultName, Secret(code));
  return code;
}

Json status(Tolvet t) {
  const bool enabled = backup_key(t).has_value();
  std::optional<std::string> last_at, bytes, failed_at, error;
  {
    auto g = t.db();
    last_at = g->kv_get(kLastAtKey);
    bytes = g->kv_get(kBytesKey);
    failed_at = g->kv_get(kFailedAtKey);
    error = g->kv_get(kErrorKey);
  }
  Json out = {{"enabled", enabled}, {"last_at", nullptr}, {"bytes", nullptr}, {"failed_at", nullptr}, {"error", nullptr}};
  if (last_at) out["last_at"] = *last_at;
  // The reason is reported only together with a failure time, and a missing reason becomes an
  // empty text rather than null.
  if (failed_at) {
    out["failed_at"] = *failed_at;
    out["error"] = error.value_or("");
  }
  if (bytes) {
    std::string_view b = *bytes;
    if (!b.empty() && b.front() == '+') b.remove_prefix(1);
    std::uint64_t n = 0;
    bool digits = !b.empty();
    for (char c : b) {
      // The range is tested before multiplying, so `n` can't wrap: the largest value let through,
      // 1844674407370955160, times ten plus nine is 18446744073709551609, which still fits. A
      // stored "+12" gives 12, while "12x" or an empty text leaves "bytes" null.
      if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) {
        digits = false;
        break;
      }
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (digits) out["bytes"] = n;
  }
  return out;
}

namespace {

// Seals and sends the archive; the last backup made is kept, and an earlier failure forgotten.
Json upload(Tolvet t, const Secret& key) {
  std::lock_guard one(one_at_a_time());

  const fs::path file = temporary(t, "cloud-backup");
  std::string archive;
  try {
    t.export_backup_with(file, false);
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    if (ec) throw Error::wrap("reading the backup", backup::fs_error(ec));
    // The blob's size is known before anything is read into memory.
    check_size(static_cast<std::uint64_t>(size) + kBlobOverhead);
    archive = read_archive(file);
  } catch (...) {
    remove_quietly(file);
    throw;
  }
  // The unsealed archive leaves the disk before the transfer starts, which may take up to 300
  // seconds.
  remove_quietly(file);

  std::string blob = seal(key, archive);
  check_size(blob.size());
  Secret secret = cloud::secret(t);

  Settings s = t.settings();
  http::Request req;
  req.method = "PUT";
  req.url = route(s, key);
  req.headers.push_back({"content-type", "application/octet-stream"});
  req.secret_headers.emplace_back("authorization", http::bearer(secret));
  req.body = std::move(blob);
  req.timeout = kTransferTimeout;
  http::Response r = cloud::send(t, req);
  if (!is_2xx(r.status)) throw cloud::refusal(r, "the Wendle service refused the backup");

  const std::string at = db::now();
  // The body is still whole here because `send` takes the request by const reference. The size
  // recorded is that of the sealed blob, not of the archive.
  const std::uint64_t bytes = req.body.size();
  {
    auto g = t.db();
    // One transaction sets the new time and drops the old failure, so `status` can't show a
    // failure that this backup has already made out of date.
    Tx tx(*g);
    g->kv_set(kLastAtKey, at);
    g->kv_set(kBytesKey, std::to_string(bytes));
    g->kv_del(kFailedAtKey);
    g->kv_del(kErrorKey);
    tx.commit();
  }
  return {{"last_at", at}, {"bytes", bytes}};
}

}  // namespace

Json now(Tolvet t) {
  auto key = backup_key(t);
  // Thrown outside the try block, so asking for a backup while it is off isn't recorded as a
  // failed attempt.
  if (!key) throw Error("turn cloud backup on first");
  try {
    return upload(t, *key);
  } catch (const std::exception& e) {
    keep_failure(t, error_text(e));
    throw;
  }
}

Json disable(Tolvet t) {
  // The copy at the service goes first because its address is derived from the key: with the key
  // forgotten, a failed deletion could not be tried again. A 404 counts as deleted, so repeating a
  // half-finished call works. When the stored code doesn't decode, only the local state is
  // cleared.
  if (auto key = backup_key(t)) {
    Secret secret = cloud::secret(t);
    Settings s = t.settings();
    http::Request req;
    req.method = "DELETE";
    req.url = route(s, *key);
    req.secret_headers.emplace_back("authorization", http::bearer(secret));
    req.timeout = kDeleteTimeout;
    http::Response r = cloud::send(t, req);
    if (!is_2xx(r.status) && r.status != 404) throw Error("the Wendle service didn't delete the backup; try again");
  }
  vault::remove(t.paths().home, kVaultName);
  {
    auto g = t.db();
    Tx tx(*g);
    for (std::string_view k : {kLastAtKey, kBytesKey, kFailedAtKey, kErrorKey}) g->kv_del(k);
    tx.commit();
  }
  return {{"enabled", false}};
}

Json restore(Tolvet t, std::string_view code) {
  Secret key = key_of(code);
  Settings s = t.settings();
  // The request carries no authorization header and doesn't join the service, so the recovery code
  // alone is enough on a new computer.
  http::Request req;
  req.method = "GET";
  req.url = route(s, key);
  req.timeout = kTransferTimeout;
  http::Response r = cloud::send(t, req);
  if (r.status == 404) throw Error("there's no cloud backup for that recovery code");
  if (!is_2xx(r.status)) throw Error("the Wendle service didn't send the backup; try again");
  std::string archive = open(key, r.body);

  std::lock_guard one(one_at_a_time());
  const fs::path file = temporary(t, "cloud-restore");
  BackupInfo info;
  try {
    write_new_file(file, archive);
    info = t.stage_restore(file);
  } catch (...) {
    remove_quietly(file);
    throw;
  }
  remove_quietly(file);
  // The key is taken over only after staging succeeded; a failed restore leaves this computer's
  // own code in place. Encoding the key again stores the code in its standard form, however it was
  // typed.
  vault::put(t.paths().home, kVaultName, Secret(code_of(key)));
  return {{"backup", backup::info_json(info)}, {"restart_needed", true}};
}

bool due(const std::optional<std::string>& last_at, clock::Time now) {
  if (!last_at) return true;
  auto at = db::parse_timestamp(*last_at);
  if (!at) return true;
  // The limit is 23 hours and the comparison is strict: exactly 82800 seconds is not yet due,
  // 82801 is. A time in the future gives a negative age and is not due either.
  return now - *at > kDueAfter;
}

void scheduled(Tolvet t) {
  try {
    if (!backup_key(t)) return;
    std::optional<std::string> last_at;
    // A time that can't be read counts as none, which makes the backup due. A failed upload leaves
    // the stored time alone, so the next check tries again.
    try {
      last_at = t.db()->kv_get(kLastAtKey);
    } catch (const std::exception&) {
    }
    if (!due(last_at, clock::now())) return;
    now(t);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cloud backup not made: %s\n", error_text(e).c_str());
  }
}

}  // namespace tolvet::cloud_backup
