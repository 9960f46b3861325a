/*
 * Asks a feed for a newer version and replaces the program file with it, holding both steps to a
 * minisign signature by the configured key. `check` compares the offered version with the one in
 * the signed comment; `install` repeats that, downloads, and then verifies the bytes as well. Both
 * use `key_`, parsed once in the constructor. Signature failures share one headline and carry the
 * reason as detail.
 */
#include "updater.hpp"

#include "base/error.hpp"
#include "cloud/usage.hpp"
#include "crypto/crypto.hpp"

#include <sodium.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tolvet::app {

namespace {

const char* kBadSignature = "the update's signature doesn't match";

// Splits at "\n" and drops a "\r" before it, so both line endings read alike. Empty lines inside
// the text are kept, because callers pick lines by index.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      if (!cur.empty() && cur.back() == '\r') cur.pop_back();
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

std::string decode64(std::string_view text, const char* what) {
  auto d = crypto::base64_decode(text);
  if (!d) throw Error(kBadSignature, {std::string(what) + " is not base64"});
  return *d;
}

// A semantic version taken apart: "1.4.0-rc.2" gives {1, 4, 0} and {"rc", "2"}. An empty `pre`
// marks a full release.
struct Version {
  std::array<std::uint64_t, 3> core{};
  std::vector<std::string> pre;
};

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::optional<Version> parse_version(std::string_view s) {
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  // Build data goes before the dash is looked for, since it may hold a dash itself: "1.4.0+a-b" is
  // plain 1.4.0, not a pre-release.
  if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
  std::string_view pre;
  if (auto dash = s.find('-'); dash != std::string_view::npos) {
    pre = s.substr(dash + 1);
    s = s.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  Version v;
  for (int i = 0; i < 3; ++i) {
    auto dot = s.find('.');
    std::string_view part = i < 2 ? s.substr(0, dot) : s;
    if (!all_digits(part) || part.size() > 18 || (i < 2 && dot == std::string_view::npos)) return std::nullopt;
    if (part.size() > 1 && part.front() == '0') return std::nullopt;
    v.core[i] = std::stoull(std::string(part));
    if (i < 2) s.remove_prefix(dot + 1);
  }
  while (!pre.empty()) {
    auto dot = pre.find('.');
    std::string part(pre.substr(0, dot));
    if (part.empty()) return std::nullopt;
    v.pre.push_back(part);
    if (dot == std::string_view::npos) break;
    pre.remove_prefix(dot + 1);
    // A trailing dot, as in "1.0.0-rc.", would otherwise just end the loop and be accepted.
    if (pre.empty()) return std::nullopt;
  }
  return v;
}

// Semantic-version precedence: -1, 0 or 1.
int compare(const Version& a, const Version& b) {
  if (a.core != b.core) return a.core < b.core ? -1 : 1;
  // With equal numbers a pre-release comes before its release: 1.4.0-rc.1 is older than 1.4.0.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
    const std::string &x = a.pre[i], &y = b.pre[i];
    if (x == y) continue;
    const bool nx = all_digits(x), ny = all_digits(y);
    // Of two numbers the longer is the larger, so "10" beats "9", which a text comparison would
    // get the wrong way round. No conversion means no overflow either.
    if (nx && ny) return x.size() != y.size() ? (x.size() < y.size() ? -1 : 1) : (x < y ? -1 : 1);
    // A number ranks below text: 1.0.0-1 comes before 1.0.0-alpha.
    if (nx != ny) return nx ? -1 : 1;
    return x < y ? -1 : 1;
  }
  // The shared parts are equal, so the longer list wins: "rc" comes before "rc.1".
  return a.pre.size() == b.pre.size() ? 0 : (a.pre.size() < b.pre.size() ? -1 : 1);
}

}  // namespace

// The configured key is a whole minisign key file in base64, so there are two decodings: the file,
// then its second line, which follows a comment line. That line gives 42 bytes: "Ed", 8 bytes of
// key id and the 32-byte key.
MinisignKey parse_minisign_key(std::string_view base64_file) {
  if (sodium_init() < 0) throw Error("the update check could not start", {"libsodium"});
  auto file = crypto::base64_decode(base64_file);
  if (!file) throw Error("the update key is not valid", {"not base64"});
  auto lines = lines_of(*file);
  if (lines.size() < 2) throw Error("the update key is not valid", {"no key line"});
  auto raw = crypto::base64_decode(lines[1]);
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") throw Error("the update key is not valid", {"not an Ed25519 minisign key"});
  MinisignKey k;
  std::memcpy(k.id.data(), raw->data() + 2, 8);
  std::memcpy(k.key.data(), raw->data() + 10, 32);
  return k;
}

namespace {

// The decoded signature line of a signature file whose key id is the key's.
std::string signature_of(const MinisignKey& key, const std::vector<std::string>& lines) {
  if (lines.size() < 4) throw Error(kBadSignature, {"incomplete signature"});
  std::string sig = decode64(lines[1], "the signature");
  // 2 bytes of algorithm, 8 of key id and 64 of signature make 74, hence the offsets 2 and 10 used
  // on `sig`.
  if (sig.size() != 74) throw Error(kBadSignature, {"the signature has the wrong length"});
  const std::string alg = sig.substr(0, 2);
  if (alg != "Ed" && alg != "ED") throw Error(kBadSignature, {"unknown signature algorithm"});
  if (std::memcmp(sig.data() + 2, key.id.data(), 8) != 0) throw Error(kBadSignature, {"signed with another key"});
  return sig;
}

// Checks the signature over the trusted comment (which covers the file's signature too) and answers
// the comment.
std::string checked_comment(const MinisignKey& key, const std::string& sig, const std::vector<std::string>& lines) {
  const std::string prefix = "trusted comment: ";
  if (lines[2].rfind(prefix, 0) != 0) throw Error(kBadSignature, {"no trusted comment"});
  const std::string global = decode64(lines[3], "the comment signature");
  if (global.size() != 64) throw Error(kBadSignature, {"the comment signature has the wrong length"});
  const std::string comment = lines[2].substr(prefix.size());
  // The signed bytes are the file's 64-byte signature followed by the comment without its prefix.
  // This ties the comment to one file: a comment moved over from another release fails even under
  // the same key.
  std::string signed_comment(sig.data() + 10, 64);
  signed_comment += comment;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global.data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()), signed_comment.size(),
                                  key.key.data()) != 0)
    throw Error(kBadSignature, {"the trusted comment was changed"});
  return comment;
}

}  // namespace

std::string verify_minisign(const MinisignKey& key, std::string_view data, std::string_view signature_file) {
  if (sodium_init() < 0) throw Error(kBadSignature, {"libsodium"});
  const auto lines = lines_of(signature_file);
  const std::string sig = signature_of(key, lines);
  const auto* signature = reinterpret_cast<const unsigned char*>(sig.data() + 10);

  std::string message(data);
  // "ED" signs the 64-byte BLAKE2b hash of the file, "Ed" the file itself; the same Ed25519 check
  // then serves both.
  if (sig.substr(0, 2) == "ED") {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    message.assign(reinterpret_cast<const char*>(hash), sizeof hash);
  }
  if (crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                  key.key.data()) != 0)
    throw Error(kBadSignature, {"the file was changed or signed by someone else"});
  return checked_comment(key, sig, lines);
}

// Works without the file, so the version can be checked before a download. It proves nothing about
// the file's bytes; that takes `verify_minisign`.
std::string trusted_comment(const MinisignKey& key, std::string_view signature_file) {
  if (sodium_init() < 0) throw Error(kBadSignature, {"libsodium"});
  const auto lines = lines_of(signature_file);
  return checked_comment(key, signature_of(key, lines), lines);
}

// Looks through fields parted by spaces or tabs: "file:a version:1.4.0" gives "1.4.0". A second
// version field or an empty one gives none, so an ambiguous comment matches no offer.
std::optional<std::string> comment_version(std::string_view comment) {
  constexpr std::string_view kField = "version:";
  std::optional<std::string> found;
  std::size_t pos = 0;
  while (pos < comment.size()) {
    const auto end = std::min(comment.find_first_of(" \t", pos), comment.size());
    const std::string_view field = comment.substr(pos, end - pos);
    if (field.substr(0, kField.size()) == kField) {
      if (found || field.size() == kField.size()) return std::nullopt;
      found = std::string(field.substr(kField.size()));
    }
    pos = end + 1;
  }
  return found;
}

// Also false when either text doesn't parse, so an unreadable version never leads to an update.
bool newer_version(std::string_view candidate, std::string_view current) {
  auto a = parse_version(candidate), b = parse_version(current);
  return a && b && compare(*a, *b) > 0;
}

bool usage_counted(const std::filesystem::path& settings) { return usage::counted(settings); }

bool counting_for_update(const std::optional<Settings>& engine_settings,
                         const std::function<std::filesystem::path()>& settings_file) {
  if (engine_settings) return engine_settings->usage_count;
  try {
    return usage_counted(settings_file());
  } catch (const std::exception&) {
    return true;
  }
}

Updater::Updater(Options options) : options_(std::move(options)) {
  // Failing here means that an `Updater` that exists has a feed and a parsed key.
  if (options_.config.pubkey.empty()) throw Error("updates are not set up in this copy of Wendle", {"no update key"});
  if (options_.config.endpoint.empty()) throw Error("updates are not set up in this copy of Wendle", {"no update feed"});
  key_ = parse_minisign_key(options_.config.pubkey);
}

std::optional<UpdateOffer> Updater::check() const {
  http::Client::Options co;
  co.timeout = options_.timeout;
  co.max_body = 1u << 20;
  http::Client client(co);
  http::Request req;
  req.url = update_url(options_.config.endpoint, options_.target, options_.arch, options_.current_version);
  req.headers = options_.headers;
  http::Response res;
  try {
    res = client.send(req);
  } catch (const std::exception& e) {
    throw Error::wrap("couldn't reach the update feed", e);
  }
  if (res.status == 204) return std::nullopt;
  if (res.status != 200) throw Error("the update feed answered " + std::to_string(res.status));
  auto body = json::try_parse(res.body);
  if (!body || !body->is_object()) throw Error("the update feed's answer isn't JSON");
  for (const char* key : {"version", "url", "signature"})
    if (!body->contains(key) || !(*body)[key].is_string())
      throw Error(std::string("the update feed's answer has no ") + key);
  UpdateOffer offer{(*body)["version"], (*body)["url"], (*body)["signature"]};
  // Comes before the comparison below, so a feed whose version and signature disagree is an error
  // even when its offer isn't newer.
  check_signed_version(offer);
  if (!newer_version(offer.version, options_.current_version)) return std::nullopt;
  return offer;
}

// Without this tie an older signed build could be offered under a higher version number, as the
// feed's own JSON is not signed.
void Updater::check_signed_version(const UpdateOffer& offer) const {
  auto sig = crypto::base64_decode(offer.signature);
  if (!sig) throw Error(kBadSignature, {"the signature is not base64"});
  const std::optional<std::string> named = comment_version(trusted_comment(key_, *sig));
  if (!named) throw Error(kBadSignature, {"the signature names no version"});
  if (*named != offer.version)
    throw Error(kBadSignature, {"the feed offers " + offer.version + " but the signature is for " + *named});
}

void Updater::install(const UpdateOffer& offer, const std::filesystem::path& program) const {
  // Repeated from `check`, because `install` takes whatever offer it is handed.
  if (!newer_version(offer.version, options_.current_version))
    throw Error("that update isn't newer than this copy of Wendle");
  check_signed_version(offer);  // before anything is downloaded
  http::Client::Options co;
  co.timeout = options_.timeout;
  co.max_body = options_.max_download;
  http::Client client(co);
  http::Request req;
  req.url = offer.url;
  req.headers = options_.headers;
  http::Response res;
  try {
    res = client.send(req);
  } catch (const std::exception& e) {
    throw Error::wrap("couldn't download the update", e);
  }
  if (res.status != 200) throw Error("couldn't download the update", {"the server answered " + std::to_string(res.status)});
  auto sig = crypto::base64_decode(offer.signature);
  if (!sig) throw Error(kBadSignature, {"the signature is not base64"});
  // The full check, now that the bytes are here. A comment that names no version gives an empty
  // optional, which differs from the offer's text and so fails too.
  if (comment_version(verify_minisign(key_, res.body, *sig)) != offer.version)
    throw Error(kBadSignature, {"the signature is for another version"});

  // The new program goes next to the old one and replaces it in one rename.
  const std::filesystem::path tmp = program.string() + ".update";
  // `O_EXCL` refuses an existing file, so what an earlier attempt left behind has to go first.
  std::filesystem::remove(tmp);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  if (fd < 0) throw Error("couldn't install the update", {std::strerror(errno)});
  std::size_t done = 0;
  while (done < res.body.size()) {
    ssize_t n = ::write(fd, res.body.data() + done, res.body.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The error text is taken before `close` and `remove`, which may change `errno`.
      std::string why = std::strerror(errno);
      ::close(fd);
      std::filesystem::remove(tmp);
      throw Error("couldn't install the update", {why});
    }
    done += static_cast<std::size_t>(n);
  }
  // Synced before the rename, so that the program's path isn't switched to contents that failed to
  // reach the disk. `close` runs in either case to free the descriptor, and `sync_errno` keeps the
  // first error from being overwritten by it.
  const int synced = ::fsync(fd);
  const int sync_errno = errno;
  const int closed = ::close(fd);
  if (synced != 0 || closed != 0) {
    std::string why = std::strerror(synced != 0 ? sync_errno : errno);
    std::filesystem::remove(tmp);
    throw Error("couldn't install the update", {why});
  }
  std::error_code ec;
  // Both paths lie in one folder, where a rename is atomic: the program's path holds the whole old
  // file or the whole new one. If it fails, the old program stays and the temporary file is
  // removed.
  std::filesystem::rename(tmp, program, ec);
  if (ec) {
    std::filesystem::remove(tmp);
    throw Error("couldn't install the update", {ec.message()});
  }
}

}  // namespace tolvet::app
