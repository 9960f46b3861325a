/*
 * Turns a backup key into the forms a cloud backup needs, and back. The key is the only thing the
 * functions share, and no state stays between calls. `code_of` and `key_of` are inverses that
 * repack bits between 8-bit bytes and 5-bit symbols, while `lookup_of` goes one way, through a
 * hash. `seal` and `open` must agree on one layout: magic, nonce, then ciphertext with its tag.
 */
#include "backup/cloud.hpp"

#include "base/error.hpp"
#include "crypto/crypto.hpp"

#include <fmt/format.h>

namespace tolvet::cloud_backup {

namespace {

constexpr std::size_t kNonceBytes = 12;
// 256 key bits at 5 per symbol make 51.2, rounded up.
constexpr std::size_t kSymbols = 52;

int symbol_value(char c) {
  auto at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

std::string code_of(const Secret& key) {
  const std::string& bytes = key.expose();
  std::string symbols;
  symbols.reserve(kSymbols);
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      symbols.push_back(kAlphabet[(acc >> (bits - 5)) & 31]);
      bits -= 5;
    }
    // Keeps just the bits not yet written, at most 4, so the next shift by 8 can't overflow.
    acc &= (1u << bits) - 1;
  }
  // A 32-byte key leaves one bit here; padded with four zeros it becomes symbol 0 or 16, so the
  // code ends in "A" or "S".
  if (bits > 0) symbols.push_back(kAlphabet[(acc << (5 - bits)) & 31]);
  std::string code;
  code.reserve(symbols.size() + symbols.size() / 4);
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    if (i > 0 && i % 4 == 0) code.push_back('-');
    code.push_back(symbols[i]);
  }
  OPENSSL_cleanse(symbols.data(), symbols.size());
  return code;
}

Secret key_of(std::string_view code) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : code) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit) continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    int v = symbol_value(c);
    if (v < 0) {
      OPENSSL_cleanse(out.data(), out.size());
      throw Error("that recovery code has a letter it can't have");
    }
    acc = (acc << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      out.push_back(static_cast<char>((acc >> (bits - 8)) & 0xFF));
      bits -= 8;
    }
    acc &= (1u << bits) - 1;
  }
  // 51 symbols carry 255 bits, which is 31 whole bytes and too short; 52 carry 260, and the 4
  // padding bits left over are dropped.
  if (out.size() < kKeyBytes) {
    OPENSSL_cleanse(out.data(), out.size());
    throw Error("that recovery code is too short");
  }
  Secret key(std::string_view(out).substr(0, kKeyBytes));
  OPENSSL_cleanse(out.data(), out.size());
  return key;
}

std::string lookup_of(const Secret& key) {
  std::string input = "wendle-cloud-backup-id" + key.expose();
  std::string digest = crypto::sha256(input);
  OPENSSL_cleanse(input.data(), input.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (unsigned char b : digest) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 15]);
  }
  return hex;
}

std::string seal(const Secret& key, std::string_view archive) {
  // GCM breaks down when a nonce repeats under one key, so each call draws its own.
  const std::string nonce = crypto::random_bytes(kNonceBytes);
  auto sealed = crypto::gcm_seal(key.expose(), nonce, {}, archive);
  if (!sealed) throw Error("couldn't encrypt the backup");
  std::string blob;
  blob.reserve(kMagic.size() + nonce.size() + sealed->size());
  blob.append(kMagic).append(nonce).append(*sealed);
  return blob;
}

std::string open(const Secret& key, std::string_view blob) {
  // Magic and nonce take 17 bytes, so a shorter blob must stop here or the `substr` at `body`
  // would throw `std::out_of_range`.
  if (blob.size() <= 16 || blob.substr(0, kMagic.size()) != kMagic) throw Error("that isn't a Wendle cloud backup");
  const std::size_t body = kMagic.size() + kNonceBytes;
  auto archive = crypto::gcm_open(key.expose(), blob.substr(kMagic.size(), kNonceBytes), {}, blob.substr(body));
  if (!archive) throw Error("that recovery code doesn't unlock this backup");
  return std::move(*archive);
}

// Exactly `kMaxBlob` passes. The division rounds down: 25,000,000 bytes are reported as 23 MB.
void check_size(std::uint64_t blob_bytes) {
  if (blob_bytes > kMaxBlob)
    throw Error(fmt::format("this village is {} MB without work folders, over the {} MB a cloud backup can hold; "
                            "export it to a file instead",
                            blob_bytes / 1048576, kMaxBlob / 1048576));
}

Secret new_key() {
  std::string bytes = crypto::random_bytes(kKeyBytes);
  Secret key(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return key;
}

}  // namespace tolvet::cloud_backup
