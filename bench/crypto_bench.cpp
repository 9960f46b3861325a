// Costs of the crypto kernels on the sizes they see: a sealed broker request, one Web Push body
// and its VAPID header, and the check of one passkey assertion.

#include "crypto/cbor.hpp"
#include "crypto/crypto.hpp"
#include "crypto/passkey.hpp"
#include "crypto/push.hpp"
#include "seal.hpp"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <unistd.h>

namespace crypto = tolvet::crypto;

namespace {

// Draws 32 random bytes again until `p256_public` yields a point, so callers may dereference the
// public key of what it returns without a check.
std::string scalar() {
  for (;;) {
    std::string s = crypto::random_bytes(32);
    if (crypto::p256_public(s)) return s;
  }
}

void BM_SealAndOpen(benchmark::State& state) {
  const auto key = tolvet::seal::Key::generate();
  const std::string pub = key.public_key();
  const std::string plain(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    // Sealing and opening are timed together, so the figure is for the round trip; the key pair is
    // made once, before the loop.
    const std::string box = tolvet::seal::seal(pub, plain, "google:exchange");
    benchmark::DoNotOptimize(key.open(box, "google:exchange"));
  }
}
BENCHMARK(BM_SealAndOpen)->Arg(300)->Arg(4096);

void BM_PushEncrypt(benchmark::State& state) {
  const std::string ua = *crypto::p256_public(scalar());
  const std::string auth = crypto::random_bytes(16);
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'p');
  for (auto _ : state) {
    // A new scalar and 16 new random bytes are drawn for each message, so their cost, with the
    // `p256_public` check inside `scalar()`, is part of the figure.
    benchmark::DoNotOptimize(
        tolvet::push::encrypt_with_keys(payload, ua, auth, scalar(), crypto::random_bytes(16)));
  }
}
BENCHMARK(BM_PushEncrypt)->Arg(200)->Arg(3000);

void BM_VapidHeader(benchmark::State& state) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("tolvet-bench-push-key-" + std::to_string(::getpid()));
  const auto vapid = tolvet::push::Vapid::load_or_create(path);
  // The loop works from the loaded `vapid`, so the file can go before timing starts.
  std::filesystem::remove(path);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        vapid.authorization("https://fcm.googleapis.com/fcm/send/abc", "mailto:a@b", 1765600000));
  }
}
BENCHMARK(BM_VapidHeader);

void BM_VerifyAssertion(benchmark::State& state) {
  using namespace tolvet::passkey;
  const Rp rp = Rp::from_public_url("https://mac.example.net");
  const std::string d = scalar();
  const std::string point = *crypto::p256_public(d);
  const std::string client = R"({"type":"webauthn.get","challenge":"ch","origin":"https://mac.example.net"})";
  // Authenticator data as WebAuthn lays it out: the 32-byte hash of the party's id, flags 0x05
  // (user present and verified), then a big-endian counter of 2. The explicit length 5 keeps the
  // zero bytes, at which a plain literal would end.
  std::string auth = crypto::sha256(rp.id) + std::string("\x05\x00\x00\x00\x02", 5);
  const std::string raw = *crypto::p256_sign(d, auth + crypto::sha256(client));
  // r || s to DER by hand: both halves as positive INTEGERs.
  const auto integer = [](std::string v) {
    while (v.size() > 1 && v[0] == 0 && !(static_cast<unsigned char>(v[1]) & 0x80)) v.erase(0, 1);
    // DER integers are signed: a half starting with 0x9c would read as negative, so it becomes 00
    // 9c ..., 33 bytes long.
    if (static_cast<unsigned char>(v[0]) & 0x80) v.insert(0, 1, '\0');
    return std::string("\x02", 1) + static_cast<char>(v.size()) + v;
  };
  const std::string body = integer(raw.substr(0, 32)) + integer(raw.substr(32));
  // At most 2 * (2 + 33) = 70 bytes, below 128, so one length byte is enough.
  const std::string der = std::string("\x30", 1) + static_cast<char>(body.size()) + body;
  const Passkey stored{"aWQ", crypto::base64url_encode(point), rp.id, 1};
  const Assertion a{"aWQ", crypto::base64url_encode(client), crypto::base64url_encode(auth),
                    crypto::base64url_encode(der)};
  for (auto _ : state) benchmark::DoNotOptimize(verify_assertion(rp, "ch", stored, a));
}
BENCHMARK(BM_VerifyAssertion);

}  // namespace
