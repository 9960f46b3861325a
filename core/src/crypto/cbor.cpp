/*
 * Reads CBOR and the passkey structures that hold it, throwing Error on input it can't accept.
 * cbor_read takes one item at `pos`, moves `pos` past it and calls itself for nested items.
 * parse_auth_data checks the site hash and flags before it reads a new credential's key that way.
 * That key is still unchecked CBOR: cose_p256 is what proves it is an ES256 key on the curve.
 */
#include "crypto/cbor.hpp"

#include "crypto/crypto.hpp"
#include "base/error.hpp"
#include "base/utf8.hpp"

namespace tolvet::passkey {

namespace {

constexpr std::uint8_t kMaxDepth = 8;

// Big-endian: bytes 01 00 give 256. The caller must have checked that `n` bytes remain, and more
// than 8 would push the first ones out.
std::uint64_t read_be(std::string_view input, std::size_t pos, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t k = 0; k < n; ++k) v = (v << 8) | static_cast<unsigned char>(input[pos + k]);
  return v;
}

}  // namespace

// A map's items lie flat as key, value, key, value, hence the step of two. With duplicate keys the
// first one wins.
const Cbor* Cbor::find(const Cbor& key) const {
  if (kind != Kind::Map) return nullptr;
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    if (items[i] == key) return &items[i + 1];
  }
  return nullptr;
}

// The outermost item has depth 0, so nine levels are read; the limit bounds the recursion on
// hostile nesting.
Cbor cbor_read(std::string_view input, std::size_t& pos, std::uint8_t depth) {
  if (depth > kMaxDepth) throw Error("CBOR nests too deeply");
  if (pos >= input.size()) throw Error("CBOR is truncated");
  const auto initial = static_cast<unsigned char>(input[pos++]);
  // The top three bits are the type and the low five the argument or its width: 0x58 is type 2
  // with info 24, so one length byte follows.
  const unsigned major = initial >> 5;
  const unsigned info = initial & 0x1F;

  std::uint64_t arg = info;
  if (info >= 24 && info <= 27) {
    const std::size_t n = std::size_t{1} << (info - 24);
    if (input.size() - pos < n) throw Error("CBOR is truncated");
    arg = read_be(input, pos, n);
    pos += n;
  } else if (info >= 28) {
    throw Error("indefinite-length CBOR isn't supported");
  }

  switch (major) {
    case 0:
      return Cbor::uint(arg);
    case 1:
      // CBOR stores a negative number as -1 - arg, so neg(6) stands for -7.
      return Cbor::neg(arg);
    case 2:
    case 3: {
      // The length is checked against the input before anything is allocated for it.
      if (arg > input.size()) throw Error("CBOR length is too large");
      // Compared by subtraction because pos + arg could overflow; `pos` is never past the end
      // here.
      if (arg > input.size() - pos) throw Error("CBOR is truncated");
      std::string bytes(input.substr(pos, static_cast<std::size_t>(arg)));
      pos += static_cast<std::size_t>(arg);
      if (major == 2) return Cbor::byte_string(std::move(bytes));
      if (!utf8::valid(bytes)) throw Error("CBOR text isn't valid UTF-8");
      return Cbor::text(std::move(bytes));
    }
    case 4:
    case 5: {
      if (arg > input.size()) throw Error("CBOR length is too large");
      Cbor out;
      out.kind = major == 4 ? Cbor::Kind::Array : Cbor::Kind::Map;
      // No room is reserved up front: every item read takes at least one byte of the input, so
      // memory grows only with what the input really holds.
      const std::size_t count = static_cast<std::size_t>(arg) * (major == 5 ? 2 : 1);
      for (std::size_t k = 0; k < count; ++k) {
        out.items.push_back(cbor_read(input, pos, static_cast<std::uint8_t>(depth + 1)));
      }
      return out;
    }
    // The tag number is dropped and the item inside returned, at the cost of one nesting level.
    case 6:
      return cbor_read(input, pos, static_cast<std::uint8_t>(depth + 1));
    default:
      return Cbor::simple(arg);
  }
}

// Reads the COSE labels 1 (key type), 3 (algorithm), -1 (curve), -2 (x) and -3 (y). A key that
// isn't a map finds no coordinates and is refused by the first check.
std::string cose_p256(const Cbor& key) {
  bool es256 = false;
  if (key.is(Cbor::Kind::Map)) {
    const Cbor* kty = key.find(Cbor::uint(1));
    const Cbor* alg = key.find(Cbor::uint(3));
    const Cbor* crv = key.find(Cbor::neg(0));
    es256 = kty && *kty == Cbor::uint(2) && alg && *alg == Cbor::neg(6) && crv &&
            *crv == Cbor::uint(1);
  }
  const Cbor* x = key.find(Cbor::neg(1));
  const Cbor* y = key.find(Cbor::neg(2));
  if (!x || !y || !x->is(Cbor::Kind::Bytes) || !y->is(Cbor::Kind::Bytes)) {
    throw Error("the passkey isn't a P-256 key");
  }
  if (!es256 || x->bytes.size() != 32 || y->bytes.size() != 32) {
    throw Error("only ES256 (P-256) passkeys are supported");
  }
  // The uncompressed point form: 0x04, then x and y, 65 bytes in all.
  const std::string point = "\x04" + x->bytes + y->bytes;
  if (!crypto::p256_point(point)) throw Error("the passkey's public key isn't on the curve");
  return point;
}

AuthData parse_auth_data(std::string_view data, std::string_view rp_id) {
  constexpr unsigned char kUp = 0x01, kUv = 0x04, kAt = 0x40, kEd = 0x80;
  // 32 bytes of site hash, 1 of flags and 4 of counter make 37.
  if (data.size() < 37) throw Error("authenticator data is too short");
  if (data.substr(0, 32) != crypto::sha256(rp_id)) {
    throw Error("the passkey belongs to a different site than " + std::string(rp_id));
  }
  const auto flags = static_cast<unsigned char>(data[32]);
  // Both user presence and user verification are required.
  if ((flags & kUp) == 0 || (flags & kUv) == 0) {
    throw Error("Face ID (or the device passcode) has to confirm this");
  }
  AuthData out;
  out.counter = static_cast<std::uint32_t>(read_be(data, 33, 4));
  if ((flags & kAt) == 0) return out;

  // The 16-byte authenticator id after the first 37 bytes is skipped.
  if (data.size() < 53) throw Error("attested data is truncated");
  const std::string_view rest = data.substr(53);
  // Gives 0 past the end, so a missing length can be computed and is then refused by the size
  // check: with nothing left, 0 + 2 > 0.
  const auto byte = [&](std::size_t k) -> std::size_t {
    return k < rest.size() ? static_cast<unsigned char>(rest[k]) : 0;
  };
  const std::size_t length = (byte(0) << 8) | byte(1);
  if (length + 2 > rest.size()) throw Error("credential id is truncated");
  AttestedCredential credential;
  credential.id = std::string(rest.substr(2, length));
  std::size_t pos = length + 2;
  credential.public_key = cbor_read(rest, pos, 0);
  // Bytes after the key are allowed only when the extension flag announces them.
  if ((flags & kEd) == 0 && pos != rest.size()) {
    throw Error("authenticator data has trailing bytes");
  }
  out.credential = std::move(credential);
  return out;
}

}  // namespace tolvet::passkey
