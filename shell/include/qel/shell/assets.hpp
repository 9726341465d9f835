// The embedded asset table and how a page request is served from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/core/error.hpp"

namespace qel::shell {

// Key "/path/relative/to/dist" -> brotli-compressed file bytes. The packed table compiled into
// the program is reached with embedded_assets(); tests build their own.
class AssetTable {
 public:
  AssetTable() = default;
  void add(std::string key, std::vector<std::uint8_t> compressed);
  void add_view(std::string key, std::span<const std::uint8_t> compressed);  // not copied
  const std::span<const std::uint8_t>* find(std::string_view key) const;
  std::vector<std::string> keys() const;
  std::size_t size() const { return entries_.size(); }

 private:
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> owned_;
  std::map<std::string, std::span<const std::uint8_t>, std::less<>> entries_;
};

// The table packed at build time from the page build's output.
const AssetTable& embedded_assets();

// Brotli helpers (the packer and the tests use compress; serving uses decompress).
Result<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> compressed);
std::vector<std::uint8_t> brotli_compress(std::span<const std::uint8_t> raw);

struct AssetResponse {
  std::string key;           // the table key that answered ("/index.html")
  std::string content_type;  // "text/html", "text/javascript", "image/svg+xml", ...
  std::vector<std::uint8_t> body;
  // Header name/value pairs: Content-Security-Policy on HTML, X-Content-Type-Options on all.
  std::vector<std::pair<std::string, std::string>> headers;
};

// Percent-decodes a URL path; invalid escapes or a decoded NUL fail.
std::optional<std::string> percent_decode(std::string_view path);

// Resolves a request path to a table key: trailing "/" removed, percent-decoded, leading "/"
// removed, empty -> "index.html"; then key, key + ".html", key + "/index.html", "/index.html".
// A path that fails to decode is a miss (falls back to the panel like any other miss).
std::optional<std::string> resolve_asset_key(const AssetTable& table, std::string_view path);

// Content type from the bytes' signature (HTML doctype, PNG, ...), except ".svg"; otherwise, and
// when the bytes only look like plain text, from the requested path's extension.
std::string content_type_for(std::string_view requested_path, std::span<const std::uint8_t> body);

// `csp` is the policy text completed for this response (see csp_for_html); empty for none.
Result<AssetResponse> serve_asset(const AssetTable& table, std::string_view path,
                                  std::string_view csp_for_html);

}  // namespace qel::shell
