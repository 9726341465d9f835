// Random values of the account platform (OpenSSL's generator, which each thread's use seeds from
// the operating system) and the Base64 forms they travel in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qel::platform {

// RFC 4648 section 4: letters, digits, "+" and "/", "=" filling the last group.
std::string base64_standard(std::span<const std::uint8_t> bytes);
// RFC 4648 section 5 without padding: letters, digits, "-" and "_".
std::string base64_url(std::span<const std::uint8_t> bytes);
std::string base64_url(std::string_view bytes);

// URL-safe Base64 (no padding) of `byte_count` fresh random bytes. Aborts the process when the
// generator cannot deliver: no caller can go on without unpredictable values.
std::string random_token(std::size_t byte_count);

// A PKCE pair, method S256 (RFC 7636). `verifier` is a secret: never logged, shown or put in an
// error text.
struct PkcePair {
  std::string verifier;   // 64 characters: random_token(48)
  std::string challenge;  // 43 characters: base64_url(SHA-256 of the verifier's text)
};

PkcePair pkce_pair();

// The S256 challenge of `verifier`.
std::string pkce_challenge(std::string_view verifier);

// The OAuth state of a sign-in: random_token(24), 32 characters.
std::string random_state();

inline constexpr std::string_view kRequestIdPrefix = "qel-";
// "qel-" and random_token(18): 28 characters.
std::string new_request_id();

}  // namespace qel::platform
