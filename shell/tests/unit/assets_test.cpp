/*
 * Follows a packaged page file from request path to response: the path is decoded and resolved to
 * a table key, the stored Brotli data is unpacked, and content type and headers are set. Most
 * tests share one sample table whose entries are compressed as they are added. Path decoding, type
 * detection, compression and the building of the page policy are also tested by themselves, so a
 * failure in a served response can be traced to one step.
 */
#include "qel/shell/assets.hpp"

#include <gtest/gtest.h>

#include <string>

#include "qel/shell/config.hpp"

namespace qel::shell {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

const std::string kHtml = "<!DOCTYPE html><html><body>panel</body></html>";
const std::string kOverlay = "<!doctype html><html><body>overlay</body></html>";
// The first eight bytes are the PNG signature, given with an explicit length. What follows is no
// image data, so a PNG result rests on the signature alone.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";

// Keys start with a slash, and the caller compresses each body: the table takes the bytes as they
// are, and serving expects them to be Brotli.
AssetTable sample_table() {
  AssetTable t;
  t.add("/index.html", brotli_compress(bytes(kHtml)));
  t.add("/overlay.html", brotli_compress(bytes(kOverlay)));
  t.add("/assets/index-abcd1234.js", brotli_compress(bytes("export const x = 1;")));
  t.add("/assets/event-abcd1234.css", brotli_compress(bytes("body{margin:0}")));
  t.add("/assets/logo-abcd1234.png", brotli_compress(bytes(kPng)));
  t.add("/assets/icon.svg", brotli_compress(bytes("<svg xmlns=\"http://www.w3.org/2000/svg\"/>")));
  t.add("/assets/data.json", brotli_compress(bytes("{\"a\":1}")));
  t.add("/assets/blob", brotli_compress(bytes("plain words")));
  t.add("/assets/notes.txt", brotli_compress(bytes("plain words")));
  t.add("/docs/index.html", brotli_compress(bytes("<!doctype html><p>docs</p>")));
  // The key holds a real space, so a request for `/a%20b.js` finds it only after decoding.
  t.add("/a b.js", brotli_compress(bytes("let y;")));
  return t;
}

TEST(AssetLookup, ResolvesPathsWithTheFallbackChain) {
  const AssetTable table = sample_table();
  struct Case {
    std::string path;
    std::string key;
  };
  // Besides the exact key, a path may resolve with `.html` added, as `/overlay` does, or with
  // `/index.html` added, as `/docs` does. A trailing slash makes no difference to `/overlay/`.
  // Whatever finds no entry ends at the panel page, so these lookups do not fail while
  // `/index.html` is in the table.
  const Case cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/overlay", "/overlay.html"},
      {"/overlay/", "/overlay.html"},
      {"/docs", "/docs/index.html"},
      {"/nothing/here", "/index.html"},
      {"/assets/index-abcd1234.js", "/assets/index-abcd1234.js"},
      {"/a%20b.js", "/a b.js"},
      // Decoding failures are misses: they fall back like any other miss.
      {"/a%2", "/index.html"},
      {"/a%zz.js", "/index.html"},
      {"/%00.js", "/index.html"},
      {"/%C3%28.js", "/index.html"},  // invalid UTF-8 after decoding
      {"/../index.html", "/index.html"},
  };
  for (const auto& c : cases) {
    auto key = resolve_asset_key(table, c.path);
    ASSERT_TRUE(key.has_value()) << c.path;
    EXPECT_EQ(*key, c.key) << c.path;
  }
}

TEST(AssetLookup, FailsOnlyWhenThePanelIsMissingToo) {
  AssetTable table;
  // With `/index.html` absent the last fallback fails too. The error then names the path that was
  // asked for, not the fallback key.
  table.add("/overlay.html", brotli_compress(bytes(kOverlay)));
  EXPECT_FALSE(resolve_asset_key(table, "/nothing").has_value());
  auto served = serve_asset(table, "/nothing", "");
  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error().message(), "asset not found: /nothing");
}

TEST(PercentDecode, DecodesOrRefuses) {
  EXPECT_EQ(percent_decode("/a%20b%2Fc"), "/a b/c");
  // Three escapes form one UTF-8 character, so validity has to be judged on the decoded bytes
  // together and not on each byte alone.
  EXPECT_EQ(percent_decode("%E4%BD%A0"), "\xE4\xBD\xA0");
  EXPECT_EQ(percent_decode("plain"), "plain");
  // In order: no digits, one digit, a digit that is not hex, a zero byte, a byte UTF-8 does not
  // use, an overlong slash, and half of a surrogate pair.
  for (const char* bad : {"%", "%4", "%G0", "%00", "%FF", "%C0%AF", "%ED%A0%80"}) {
    EXPECT_FALSE(percent_decode(bad).has_value()) << bad;
  }
}

TEST(ContentType, FromSignatureThenExtension) {
  struct Case {
    std::string path;
    std::string body;
    std::string type;
  };
  // The order of the checks decides these rows: an `.svg` name wins even over an HTML body, then a
  // known signature wins over the extension, then the extension counts in either letter case.
  // Unrecognized text is `text/html` under `.txt` but `application/octet-stream` with no
  // extension.
  const Case cases[] = {
      {"/index.html", kHtml, "text/html"},
      {"/overlay", kOverlay, "text/html"},  // no extension, but the doctype says HTML
      {"/x.js", "export {}", "text/javascript"},
      {"/x.css", "body{}", "text/css"},
      {"/x.json", "{}", "application/json"},
      {"/logo.png", kPng, "image/png"},
      {"/logo.bin", kPng, "image/png"},  // the signature wins
      {"/icon.svg", "<svg/>", "image/svg+xml"},
      {"/icon.svg", kHtml, "image/svg+xml"},  // SVG goes by its name
      {"/blob", "plain words", "application/octet-stream"},
      {"/notes.txt", "plain words", "text/html"},
      {"/page.HTML", "hello", "text/html"},
      {"/x.JS", "1", "text/javascript"},
  };
  for (const auto& c : cases) {
    auto body = bytes(c.body);
    EXPECT_EQ(content_type_for(c.path, body), c.type) << c.path;
  }
}

TEST(ServeAsset, DecompressesAndSetsHeaders) {
  const AssetTable table = sample_table();
  const std::string csp = "default-src 'self'";
  auto page = serve_asset(table, "/", csp);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(std::string(page->body.begin(), page->body.end()), kHtml);
  EXPECT_EQ(page->content_type, "text/html");
  using Header = std::pair<std::string, std::string>;
  // The vectors are compared in order, so the policy has to come before the `nosniff` header.
  EXPECT_EQ(page->headers, (std::vector<Header>{{"Content-Security-Policy", csp},
                                                {"X-Content-Type-Options", "nosniff"}}));

  auto script = serve_asset(table, "/assets/index-abcd1234.js", csp);
  ASSERT_TRUE(script.has_value());
  EXPECT_EQ(script->content_type, "text/javascript");
  // Only the HTML response carries the policy; the script gets none although the same policy was
  // passed in.
  EXPECT_EQ(script->headers, (std::vector<Header>{{"X-Content-Type-Options", "nosniff"}}));

  auto logo = serve_asset(table, "/assets/logo-abcd1234.png", csp);
  ASSERT_TRUE(logo.has_value());
  EXPECT_EQ(logo->content_type, "image/png");
  EXPECT_EQ(logo->body, bytes(kPng));
}

TEST(ServeAsset, CorruptEntryFails) {
  AssetTable table;
  // Adding does not check the data, so a bad entry shows up only when it is served. The request
  // was for `/`, yet the error chain names the resolved key.
  table.add("/index.html", bytes("not brotli at all"));
  auto served = serve_asset(table, "/", "");
  ASSERT_FALSE(served.has_value());
  EXPECT_NE(served.error().chain().find("/index.html"), std::string::npos);
}

TEST(Brotli, RoundTripsAndRejectsTruncation) {
  std::string big(100000, 'q');
  // Every seventh byte becomes a letter that depends on its index, for example `h` at 7, so the
  // input is not one plain run but still packs well.
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  auto packed = brotli_compress(bytes(big));
  auto unpacked = brotli_decompress(packed);
  ASSERT_TRUE(unpacked.has_value());
  EXPECT_EQ(std::string(unpacked->begin(), unpacked->end()), big);
  // Half a stream never reaches its end mark. Decompression must report that instead of returning
  // the part it could decode.
  packed.resize(packed.size() / 2);
  EXPECT_FALSE(brotli_decompress(packed).has_value());
}

TEST(PolicyForHtml, AddsHashesAndNonceToScriptSrcOnly) {
  SecurityConfig security;
  security.csp =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
      "data: blob:; "
      "connect-src 'self' ipc: http://ipc.localhost";
  // The hashes are appended in this order after the sources already in `script-src`, and the nonce
  // comes last.
  security.injected_hashes = {"'sha256-AAA='", "'sha256-BBB='"};
  EXPECT_EQ(csp_for_html(security, "N0nce"),
            "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB=' 'nonce-N0nce'; "
            "style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
            "connect-src 'self' ipc: http://ipc.localhost");
  // A `script-src` overrides `default-src` for scripts, so the new directive has to repeat the
  // default sources, here `'self'`, before the hashes. The empty nonce adds no source.
  security.csp = "default-src 'self'";
  EXPECT_EQ(csp_for_html(security, ""),
            "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='");
}

}  // namespace
}  // namespace qel::shell
