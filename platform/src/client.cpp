/*
 * Settles which base address the platform is reached at, builds the two clients around it, and
 * prepares what goes into their requests: full URLs, escaped path segments and a check of the
 * device credential. The base is taken from the environment, then the configuration, then the
 * built-in default. Each client stores it without trailing slashes, because the URL builders
 * simply append a gateway and a path and insert no separator.
 */
#include "qel/platform/client.hpp"

#include <cstdlib>

#include "qel/core/utf8.hpp"

namespace qel::platform {
namespace {

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// `text` (valid UTF-8) without white space at either end.
std::string_view trim(std::string_view text) {
  // end moves past each non-white character and so stops after the last one, while inner white
  // space stays: " a b " has begin 1 and end 4, giving "a b".
  std::size_t begin = 0;
  std::size_t end = begin;
  std::size_t i = 0;
  bool seen = false;
  while (i < text.size()) {
    const std::size_t at = i;
    auto c = qel::decode_one(text, i);
    if (!c) return text;  // not reached for valid input
    if (!is_white_space(*c)) {
      if (!seen) begin = at;
      seen = true;
      end = i;
    }
  }
  if (!seen) return {};
  return text.substr(begin, end - begin);
}

}  // namespace

std::string_view builtin_platform_base() { return QEL_PLATFORM_DEFAULT_BASE; }

std::optional<std::string> process_environment(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable gives nullopt, a set but empty one an empty string; platform_base_url passes
  // over both.
  if (!value) return std::nullopt;
  return std::string(value);
}

std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

std::string platform_base_url(const EnvReader& env, const ConfigReader& config) {
  if (env) {
    // UTF-8 is checked first because trim decodes the text. An undecodable or blank value falls
    // through to the configuration, whose value is returned untrimmed.
    if (auto value = env(kPlatformBaseVariable); value && qel::is_valid_utf8(*value)) {
      const std::string_view trimmed = trim(*value);
      if (!trimmed.empty()) return std::string(without_trailing_slashes(trimmed));
    }
  }
  if (config) {
    if (auto value = config(kPlatformBaseVariable)) return *value;
  }
  return std::string(builtin_platform_base());
}

AccountClient new_account_client(std::string_view base, qel::net::ClientOptions options) {
  return AccountClient{std::string(without_trailing_slashes(base)),
                       qel::net::HttpClient(std::move(options)), kAccountRequestLimitMs};
}

DomainClient new_domain_client(std::string_view base, qel::net::ClientOptions options) {
  return DomainClient{std::string(without_trailing_slashes(base)),
                      qel::net::HttpClient(std::move(options)), kDomainRequestLimitMs};
}

std::string account_url(const AccountClient& client, std::string_view path) {
  std::string url = client.base_url;
  url += kIdentityGateway;
  url += path;
  return url;
}

std::string domain_url(const DomainClient& client, std::string_view path) {
  std::string url = client.base_url;
  url += kDomainGateway;
  url += path;
  return url;
}

std::string path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Where char is signed, a byte above 0x7F would be negative and c >> 4 would index outside
    // kHex. Each byte is escaped by itself: "a/é" becomes "a%2F%C3%A9".
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  // "." and ".." are segments a server may resolve away.
  if (out == ".") return "%2E";
  if (out == "..") return "%2E%2E";
  return out;
}

bool is_sendable_credential(std::string_view credential) {
  if (credential.empty() || !qel::is_valid_utf8(credential)) return false;
  std::size_t i = 0;
  while (i < credential.size()) {
    auto c = qel::decode_one(credential, i);
    // The range 0x7F to 0x9F is meant as code points, hence the decoding: as plain bytes, 0x80 to
    // 0x9F also occur inside ordinary multi-byte characters. Tab, CR and LF are refused as well.
    if (!c || *c < 0x20 || (*c >= 0x7F && *c <= 0x9F)) return false;
  }
  return true;
}

}  // namespace qel::platform
