// The TLS server is cpp-httplib's, which Debian builds with OpenSSL.
#define CPPHTTPLIB_OPENSSL_SUPPORT
#include "fake_push.hpp"

#include "base/json.hpp"
#include "crypto/crypto.hpp"
#include "crypto_bytes.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace tolvet::testing {

namespace {

std::string lower(std::string s) {
  // The unsigned char parameter keeps bytes above 127 from reaching `std::tolower` as negative
  // values.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Throws, so a failed setup step ends the constructor instead of leaving a half-made server.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

void add_ext(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject, as it signs itself. The "hash" value is computed
  // from the subject's public key, so the key has to be set before this is called.
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // The certificate takes a copy, so the extension is freed here. Position -1 appends it.
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}

// A self-signed P-256 certificate for 127.0.0.1, valid for a day.
std::pair<X509*, EVP_PKEY*> make_certificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key");
  X509* x = X509_new();
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Starts an hour in the past, so a small clock difference doesn't make the certificate not yet
  // valid.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  // This pointer belongs to the certificate, so adding the entry edits the subject in place. The
  // same name then becomes the issuer.
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  // Marked as a CA so that a client can use this one certificate as its own trust root.
  add_ext(x, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(x, NID_subject_key_identifier, "hash");
  // Clients that connect by address compare it with this IP entry.
  add_ext(x, NID_subject_alt_name, "IP:127.0.0.1");
  // Signed last, because the signature covers all the fields set above.
  check(X509_sign(x, key, EVP_sha256()) > 0, "signature");
  return {x, key};
}

std::string pem_of(X509* x) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The data pointer belongs to the BIO, so the text is copied before the BIO is freed.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// Keeps empty parts, so the result has one more part than there are separators: "a..b" split at
// '.' gives "a", "" and "b". `read_vapid` relies on this to insist on exactly three.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + 1;
  }
}

// Reads "vapid t=<jwt>, k=<key>" into the delivery and checks the token's signature.
void read_vapid(const std::string& header, PushDelivery& d) {
  const std::string head = "vapid t=";
  const auto k = header.find(", k=");
  // A header of another form returns early and leaves the delivery untouched. The later returns
  // keep `vapid_key` but don't set `vapid_ok`.
  if (!header.starts_with(head) || k == std::string::npos) return;
  const std::string token = header.substr(head.size(), k - head.size());
  d.vapid_key = header.substr(k + 4);
  auto parts = split(token, '.');
  if (parts.size() != 3) return;
  auto claims = crypto::base64url_decode(parts[1]);
  auto sig = crypto::base64url_decode(parts[2]);
  auto key = crypto::base64url_decode(d.vapid_key);
  auto jwt_head = crypto::base64url_decode(parts[0]);
  // An ES256 signature is two 32-byte numbers side by side, 64 bytes in all. `der_signature`
  // converts it for the check below.
  if (!claims || !sig || !key || !jwt_head || sig->size() != 64) return;
  auto c = json::try_parse(*claims);
  if (!c || !c->is_object()) return;
  // The claims are copied whether or not the signature holds, so look at `vapid_ok` before relying
  // on them.
  d.audience = c->value("aud", "");
  d.subject = c->value("sub", "");
  d.expires = c->value("exp", 0LL);
  // The header must match this text byte for byte. The signature covers the first two parts as
  // sent, still base64url encoded and joined by the dot.
  d.vapid_ok = *jwt_head == R"({"typ":"JWT","alg":"ES256"})" &&
               crypto::p256_verify(*key, parts[0] + "." + parts[1], der_signature(*sig));
}

}  // namespace

std::optional<std::string> push_decrypt(const std::string& body_text, const std::string& ua_private,
                                        const std::string& auth) {
  std::string_view body = body_text;
  // The prefix is 16 bytes of salt, 4 bytes that are not read here, one length byte at index 20
  // and a 65-byte sender key, 86 in all. At least a 16-byte GCM tag must follow.
  if (body.size() < 86 + 16 || static_cast<unsigned char>(body[20]) != 65) return std::nullopt;
  const std::string_view salt = body.substr(0, 16), sender = body.substr(21, 65);
  const auto ua_public = crypto::p256_public(ua_private);
  auto shared = crypto::p256_ecdh(ua_private, sender);
  if (!ua_public || !shared) return std::nullopt;
  // The length is given because the closing zero byte is part of the input: 13 characters and the
  // zero make 14. The two labels below do the same.
  std::string info("WebPush: info\0", 14);
  // The receiver's key goes before the sender's. Swapped, they would derive a different key and
  // the body would not open.
  info += *ua_public;
  info += sender;
  // Two rounds of derivation: the first mixes the shared secret with the subscription's `auth`,
  // the second mixes that result with the message's salt to give a 16-byte key and a 12-byte
  // nonce.
  auto ikm = crypto::hkdf_expand(crypto::hkdf_extract(auth, shared->view()).view(), info, 32);
  if (!ikm) return std::nullopt;
  const auto prk = crypto::hkdf_extract(salt, ikm->view());
  auto key = crypto::hkdf_expand(prk.view(), std::string_view("Content-Encoding: aes128gcm\0", 28), 16);
  auto nonce = crypto::hkdf_expand(prk.view(), std::string_view("Content-Encoding: nonce\0", 24), 12);
  if (!key || !nonce) return std::nullopt;
  return crypto::gcm_open(key->view(), nonce->view(), {}, body.substr(86));
}

FakePushService::FakePushService() {
  auto [cert, key] = make_certificate();
  cert_pem_ = pem_of(cert);
  server_ = std::make_unique<httplib::SSLServer>(cert, key);
  // OpenSSL counts references and the server's context holds its own, so these can be released.
  X509_free(cert);
  EVP_PKEY_free(key);
  check(server_->is_valid(), "server");

  server_->Post(R"(/push/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
    PushDelivery d;
    d.name = req.matches[1];
    for (const auto& [name, value] : req.headers) d.headers[lower(name)] = value;
    d.body = req.body;
    if (auto it = d.headers.find("authorization"); it != d.headers.end()) read_vapid(it->second, d);
    std::lock_guard lock(mu_);
    // A name that never subscribed has no keys, so its delivery is recorded without any
    // decryption.
    if (auto k = keys_.find(d.name); k != keys_.end()) d.plaintext = push_decrypt(d.body, k->second.ua_private, k->second.auth);
    deliveries_.push_back(std::move(d));
    // Notified with the lock held, so a waiter goes on only after the response has been filled in
    // and the handler has released `mu_`.
    arrived_.notify_all();
    // Uses the match again because `d` has been moved from. With nothing scripted, the answer is
    // 201.
    auto& queue = scripts_[req.matches[1]];
    if (queue.empty()) {
      res.status = 201;
      return;
    }
    res.status = queue.front().status;
    if (!queue.front().body.empty()) res.set_content(queue.front().body, "text/plain");
    queue.erase(queue.begin());
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

FakePushService::~FakePushService() {
  while (!server_->is_running()) std::this_thread::yield();
  // As `stop` does nothing before the server runs, the loop above waits for that first, or the
  // join could hang.
  server_->stop();
  thread_.join();
}

std::string FakePushService::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

FakeSubscription FakePushService::subscribe(const std::string& name) {
  std::string priv;
  std::optional<std::string> pub;
  // Not every 32 random bytes form a valid P-256 private key, so it draws again until a public key
  // comes out.
  while (!pub) {
    priv = crypto::random_bytes(32);
    pub = crypto::p256_public(priv);
  }
  const std::string auth = crypto::random_bytes(16);
  {
    std::lock_guard lock(mu_);
    // Subscribing again under the same name replaces the keys, and messages encrypted for the old
    // ones no longer decrypt.
    keys_[name] = Keys{priv, auth};
  }
  return FakeSubscription{origin() + "/push/" + name, crypto::base64url_encode(*pub), crypto::base64url_encode(auth)};
}

void FakePushService::script(const std::string& name, int status, std::string body) {
  std::lock_guard lock(mu_);
  scripts_[name].push_back({status, std::move(body)});
}

std::vector<PushDelivery> FakePushService::deliveries() const {
  std::lock_guard lock(mu_);
  return deliveries_;
}

bool FakePushService::wait_for(std::size_t n, std::chrono::milliseconds most) const {
  std::unique_lock lock(mu_);
  // Counts all deliveries since the start, not only new ones. Returns false if fewer than `n` have
  // arrived when the time is up.
  return arrived_.wait_for(lock, most, [&] { return deliveries_.size() >= n; });
}

}  // namespace tolvet::testing
