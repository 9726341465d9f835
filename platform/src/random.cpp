/*
 * Makes the random values of the sign-in and of requests, and the base64 text they are written in.
 * Random bytes come from OpenSSL and leave as unpadded URL-safe base64; the PKCE challenge is the
 * SHA-256 of the verifier in the same alphabet. One encoder serves both alphabets, with padding
 * for the standard one only.
 */
#include "qel/platform/random.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace qel::platform {
namespace {

constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Three bytes become four characters of six bits each. A remainder of one byte gives two
// characters and of two bytes three, the missing low bits being zero: the bytes of "fo" give
// "Zm8=" padded and "Zm8" unpadded.
std::string encode(std::span<const std::uint8_t> bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) |
                            std::uint32_t{bytes[i + 2]};
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string base64_standard(std::span<const std::uint8_t> bytes) {
  return encode(bytes, kStandardAlphabet, true);
}

std::string base64_url(std::span<const std::uint8_t> bytes) {
  return encode(bytes, kUrlAlphabet, false);
}

std::string base64_url(std::string_view bytes) { return base64_url(as_bytes(bytes)); }

std::string random_token(std::size_t byte_count) {
  // A byte count divisible by 3 leaves no remainder to encode: 48 bytes give 64 characters, 24
  // give 32 and 18 give 24.
  std::vector<std::uint8_t> bytes(byte_count);
  if (byte_count > 0 && RAND_bytes(bytes.data(), static_cast<int>(byte_count)) != 1) {
    // A predictable verifier or state would be worse than stopping.
    std::fputs("qel: the random generator failed\n", stderr);
    std::abort();
  }
  std::string out = base64_url(bytes);
  // Wipes the raw bytes in a way the optimiser may not drop; the encoded text is left to the
  // caller.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return out;
}

std::string pkce_challenge(std::string_view verifier) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
  // The hash covers the verifier's characters as they are sent, not the random bytes behind them,
  // because the server hashes the text it receives. The 32-byte digest becomes 43 characters.
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return base64_url(digest);
}

PkcePair pkce_pair() {
  PkcePair pair;
  // The resulting 64 characters lie within the 43 to 128 that PKCE allows.
  pair.verifier = random_token(48);
  pair.challenge = pkce_challenge(pair.verifier);
  return pair;
}

std::string random_state() { return random_token(24); }

std::string new_request_id() { return std::string(kRequestIdPrefix) + random_token(18); }

}  // namespace qel::platform
