#pragma once

// The engine's cryptographic helpers on OpenSSL 3. Byte strings are std::string; key material
// lives in `Wiped` buffers. The base64url codec, random source, HKDF and AES-GCM are the ones of
// the sealed-box library, so every part of the program reads and writes the same forms.

#include "seal_kit.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tolvet::crypto {

using seal::base64url_decode;  // strict, no padding
using seal::base64url_encode;  // URL-safe, no padding
using seal::gcm_open;
using seal::gcm_seal;
using seal::hkdf_expand;
using seal::hkdf_extract;
using seal::random_bytes;  // ends the process when the system's source fails
using seal::random_fill;
using seal::trim_space;  // Unicode white space at both ends
using seal::Wiped;

// Standard base64 ("+" and "/") with "=" padding.
std::string base64_encode(std::string_view bytes);
// Strict standard base64: padding required to a multiple of four, nothing outside the alphabet,
// zero unused bits.
std::optional<std::string> base64_decode(std::string_view text);

// Equal contents, compared in time that depends only on the lengths.
bool equal(std::string_view a, std::string_view b) noexcept;

// SHA-256, 32 bytes.
std::string sha256(std::string_view bytes);

// P-256 (secp256r1). Points are SEC1 octets; `p256_point` accepts the uncompressed (65 bytes,
// 0x04) and compressed (33 bytes, 0x02 or 0x03) forms of a point on the curve other than the
// point at infinity and gives its uncompressed form.
std::optional<std::string> p256_point(std::string_view sec1);
// The uncompressed public point of a 32-byte big-endian secret scalar; none when the scalar is
// not in [1, n-1].
std::optional<std::string> p256_public(std::string_view scalar);
// ECDH: the X coordinate of scalar times point; none for a bad scalar or point.
std::optional<Wiped> p256_ecdh(std::string_view scalar, std::string_view point);
// ES256: ECDSA over SHA-256 of `message`, as 64 bytes r || s, none for a bad scalar.
std::optional<std::string> p256_sign(std::string_view scalar, std::string_view message);
// A DER ECDSA signature rewritten with the low S of the pair (s and n - s); none when `der` is
// not exactly one DER signature.
std::optional<std::string> ecdsa_low_s(std::string_view der);
// Verifies a DER ECDSA signature over SHA-256 of `message` with a P-256 point in SEC1 form.
bool p256_verify(std::string_view point, std::string_view message, std::string_view der);

}  // namespace tolvet::crypto
