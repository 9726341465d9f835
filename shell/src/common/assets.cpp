/*
 * Serves brotli-compressed assets from an in-memory table as ready responses. A request path is
 * percent-decoded and tried against several keys, the bytes found are decompressed, and the
 * content type is chosen from the requested extension and the leading bytes. HTML responses also
 * carry the policy supplied by the caller. The table holds compressed bytes throughout, so each
 * request pays for its own decompression.
 */
#include "qel/shell/assets.hpp"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

#include "qel/core/utf8.hpp"

namespace qel::shell {

// The table takes over the bytes and stores a span onto its own copy. The span must be taken from
// the stored vector, after the move, and replaced together with it when a key is added again.
void AssetTable::add(std::string key, std::vector<std::uint8_t> compressed) {
  auto [it, inserted] = owned_.insert_or_assign(key, std::move(compressed));
  (void)inserted;
  entries_.insert_or_assign(std::move(key), std::span<const std::uint8_t>(it->second));
}

// The table borrows these bytes, so the caller must keep them alive for as long as the entry is
// used. Any buffer owned under the same key is dropped, since the entry no longer points at it.
void AssetTable::add_view(std::string key, std::span<const std::uint8_t> compressed) {
  owned_.erase(key);
  entries_.insert_or_assign(std::move(key), compressed);
}

// Returns null for an unknown key. The pointer refers to the table's own entry, so use it before
// changing that table.
const std::span<const std::uint8_t>* AssetTable::find(std::string_view key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> AssetTable::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [k, v] : entries_) out.push_back(k);
  return out;
}

namespace {
struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};
}  // namespace

// All input is handed over at once and the output is collected in 16 KiB pieces, because the
// unpacked size is not known beforehand. Empty input counts as truncated.
Result<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> compressed) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return fail("brotli decoder unavailable");
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 16384> chunk{};
  const std::uint8_t* next_in = compressed.data();
  std::size_t avail_in = compressed.size();
  for (;;) {
    std::uint8_t* next_out = chunk.data();
    std::size_t avail_out = chunk.size();
    auto rc = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out,
                                            nullptr);
    // The decoder has moved next_out past the bytes it wrote, so this appends exactly that part of
    // the chunk, before the result code is looked at. The last piece arrives together with the
    // success code.
    out.insert(out.end(), chunk.data(), next_out);
    if (rc == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // No further input exists, so a decoder asking for more means the stream was cut short.
    if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return fail("truncated brotli stream");
    return fail(std::string("corrupt brotli stream: ") +
                BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
  }
}

// Returns an empty vector on failure. Even empty input compresses to at least one byte, so an
// empty result cannot be mistaken for a valid stream.
std::vector<std::uint8_t> brotli_compress(std::span<const std::uint8_t> raw) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(raw.size()) + 64);
  // In and out value: it gives the encoder the capacity and comes back as the number of bytes
  // written, to which the buffer is then cut.
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             raw.size(), raw.data(), &size, out.data())) {
    return {};
  }
  out.resize(size);
  return out;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Decodes %XX once, so "%2541" becomes "%41" and not "A". A '+' stays a plus sign. Malformed
// escapes, NUL bytes and invalid UTF-8 give nullopt.
std::optional<std::string> percent_decode(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    // Both hex digits must lie inside the path: "%41" has size 3 and passes at i = 0, while "%4"
    // is rejected.
    if (i + 2 >= path.size()) return std::nullopt;
    int hi = hex_value(path[i + 1]);
    int lo = hex_value(path[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // Checked after decoding, since "%00" and broken UTF-8 sequences show up only then.
  if (out.find('\0') != std::string::npos || !qel::is_valid_utf8(out)) return std::nullopt;
  return out;
}

// Keys start with a slash. "/docs/" is tried as "/docs", "/docs.html" and "/docs/index.html", in
// that order, and the first hit wins. A path that cannot be decoded or found falls back to
// "/index.html", so nullopt means that the table lacks even that page.
std::optional<std::string> resolve_asset_key(const AssetTable& table, std::string_view path) {
  if (path.ends_with('/')) path.remove_suffix(1);
  auto decoded = percent_decode(path);
  if (decoded) {
    std::string_view p = *decoded;
    if (p.starts_with('/')) p.remove_prefix(1);
    std::string rel = p.empty() ? std::string("index.html") : std::string(p);
    for (std::string key : {"/" + rel, "/" + rel + ".html", "/" + rel + "/index.html"}) {
      if (table.find(key)) return key;
    }
  }
  if (table.find("/index.html")) return std::string("/index.html");
  return std::nullopt;
}

namespace {
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Looks at the last path segment alone, so the dot in "/v1.2/readme" does not count as an
// extension. The result is lower case and has no dot.
std::string extension_of(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return lower(name.substr(dot + 1));
}

bool starts_with_bytes(std::span<const std::uint8_t> body, std::string_view sig,
                       std::size_t at = 0) {
  // The length test comes first, so short bodies simply fail to match and are never read past
  // their end.
  if (body.size() < at + sig.size()) return false;
  return std::equal(sig.begin(), sig.end(), body.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

std::optional<std::string> sniff(std::span<const std::uint8_t> body) {
  if (starts_with_bytes(body, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts_with_bytes(body, "\xFF\xD8\xFF")) return "image/jpeg";
  if (starts_with_bytes(body, "GIF87a") || starts_with_bytes(body, "GIF89a")) return "image/gif";
  // RIFF is a container shared by other formats. The four bytes after the tag hold a size, so the
  // WEBP mark is looked for at offset 8.
  if (starts_with_bytes(body, "RIFF") && starts_with_bytes(body, "WEBP", 8)) return "image/webp";
  if (starts_with_bytes(body, "wOFF")) return "font/woff";
  if (starts_with_bytes(body, "wOF2")) return "font/woff2";
  if (starts_with_bytes(body, "%PDF-")) return "application/pdf";
  // HTML: optional BOM and white space, then a doctype or an html tag.
  std::size_t i = starts_with_bytes(body, "\xEF\xBB\xBF") ? 3 : 0;
  while (i < body.size() && std::isspace(body[i])) ++i;
  std::string head;
  // Sixteen characters are enough for the longer of the two prefixes, "<!doctype html", which has
  // 14.
  for (std::size_t k = i; k < body.size() && head.size() < 16; ++k) {
    head += static_cast<char>(std::tolower(body[k]));
  }
  if (head.starts_with("<!doctype html") || head.starts_with("<html")) return "text/html";
  return std::nullopt;
}
}  // namespace

std::string content_type_for(std::string_view requested_path, std::span<const std::uint8_t> body) {
  const std::string ext = extension_of(requested_path);
  // SVG is text without a signature in the sniffer, so its extension decides before the body is
  // examined.
  if (ext == "svg") return "image/svg+xml";
  // Recognised bytes outrank the extension: PNG data requested as "logo.js" is reported as
  // image/png.
  if (auto sniffed = sniff(body)) return *sniffed;
  if (ext.empty()) return "application/octet-stream";
  if (ext == "html") return "text/html";
  if (ext == "js") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "json") return "application/json";
  return "text/html";
}

Result<AssetResponse> serve_asset(const AssetTable& table, std::string_view path,
                                  std::string_view csp_for_html) {
  auto key = resolve_asset_key(table, path);
  if (!key) return fail("asset not found: " + std::string(path));
  // The lookup cannot return null here, because the key was just found in this same table.
  auto body = brotli_decompress(*table.find(*key));
  if (!body) return std::unexpected(body.error().context("asset " + *key + " is corrupt"));
  AssetResponse response;
  response.key = *key;
  // The type follows the path as requested; a fallback to the panel is still sniffed as HTML.
  response.content_type = content_type_for(path, *body);
  response.body = std::move(*body);
  if (response.content_type == "text/html" && !csp_for_html.empty()) {
    response.headers.emplace_back("Content-Security-Policy", std::string(csp_for_html));
  }
  // Browsers are told to keep to the declared type, which makes the choice above binding.
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return response;
}

}  // namespace qel::shell
