/*
 * Runs one blocking HTTP request over libcurl and turns the outcome into a Response or a NetError.
 * A request passes field checks and URL parsing before a transfer handle is made; then its
 * options, headers and body go onto an easy handle that a multi handle drives in a loop. libcurl's
 * callbacks feed a Transfer, which gathers header lines, hands over the final head once, and
 * streams the body to the caller or buffers it up to a limit. A callback that stops the transfer
 * records its reason there, and that reason outranks libcurl's own result code.
 */
#include "qel/net/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>

#include <memory>
#include <mutex>
#include <utility>

#include "qel/core/log.hpp"

namespace qel::net {
namespace {

// The target is looked up on the first call only; later calls copy the same static object.
auto logger() {
  static auto log = qel::log::target("qel_lib::net::http");
  return log;
}

// How long the transfer loop sleeps at most between looks at the cancel flag.
constexpr int kCancelPollMs = 50;
// One redirect more than this ends the transfer with CURLE_TOO_MANY_REDIRECTS, which kind_of
// reports as `redirect`.
constexpr long kMaxRedirects = 10;

// Each libcurl type has its own release function, so each gets its own deleter. unique_ptr skips
// the deleter for a null pointer, so a failed create call needs no special care.
struct CurlDeleter {
  void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
struct CurlStrDeleter {
  void operator()(char* s) const noexcept { curl_free(s); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const noexcept { curl_mime_free(m); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const noexcept { curl_multi_cleanup(m); }
};

using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using CurlUrlPtr = std::unique_ptr<CURLU, CurlUrlDeleter>;
using CurlStrPtr = std::unique_ptr<char, CurlStrDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using MimePtr = std::unique_ptr<curl_mime, MimeDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;

// The easy handle joined to a multi handle for the length of one transfer.
class MultiAttachment {
 public:
  MultiAttachment(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
    attached_ = curl_multi_add_handle(multi_, easy_) == CURLM_OK;
  }
  // Removing the easy handle here, on early returns too, keeps libcurl's order: it must leave the
  // multi handle before either of them is cleaned up. A handle that was never added is left alone.
  ~MultiAttachment() {
    if (attached_) curl_multi_remove_handle(multi_, easy_);
  }
  MultiAttachment(const MultiAttachment&) = delete;
  MultiAttachment& operator=(const MultiAttachment&) = delete;
  bool attached() const noexcept { return attached_; }

 private:
  CURLM* multi_;
  CURL* easy_;
  bool attached_ = false;
};

// curl_global_init is not thread-safe in every build: run it once.
CURLcode global_init() {
  // The first result is kept for the life of the process, so a failed start is reported by every
  // later request and not tried again.
  static CURLcode result = CURLE_FAILED_INIT;
  static std::once_flag once;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result;
}

// The status starts at 0; perform's `failed` fills it in for errors that arise once the transfer
// has run.
NetError make_error(NetErrorKind kind, std::string message, long curl_code = 0) {
  return NetError{kind, curl_code, 0, std::move(message)};
}

// Works on ASCII alone, whatever the locale: 'Q' becomes 'q', and bytes outside A-Z pass
// unchanged.
char ascii_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool has_framing_char(std::string_view s) noexcept {
  // The length 3 is given explicitly because a view built from the bare literal would end at its
  // NUL and stop looking for that byte.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// RFC 9110 token characters.
bool is_token(std::string_view s) noexcept {
  if (s.empty()) return false;
  // Iterating as unsigned char keeps bytes from 0x80 up out of the ranges below, so a non-ASCII
  // name is refused. So are a space and a colon, which would change where the name ends on the
  // wire.
  for (unsigned char c : s) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Only the back loses CR and LF, which is where libcurl leaves a header line's terminator: " abc
  // \r\n" becomes "abc", and a bare "\r\n" becomes empty, which is how accept_header_line
  // recognises the end of a head.
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Groups libcurl's codes into the kinds callers act on. A callback's refusal surfaces as a write
// error, which would land in `other`; perform therefore looks at Transfer::stop before it calls
// this.
NetErrorKind kind_of(CURLcode code) noexcept {
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:  // only a redirect can reach a scheme we did not allow
    case CURLE_TOO_MANY_REDIRECTS:
      return NetErrorKind::redirect;
    case CURLE_URL_MALFORMAT:
      return NetErrorKind::invalid_url;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return NetErrorKind::connect;
    case CURLE_OPERATION_TIMEDOUT:
      return NetErrorKind::timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return NetErrorKind::tls;
    case CURLE_ABORTED_BY_CALLBACK:
      return NetErrorKind::cancelled;
    case CURLE_PARTIAL_FILE:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
      return NetErrorKind::transfer;
    case CURLE_FAILED_INIT:
    case CURLE_OUT_OF_MEMORY:
      return NetErrorKind::internal;
    default:
      return NetErrorKind::other;
  }
}

// Request fields that reach the wire as text: no CR, LF or NUL may split or cut them.
std::optional<NetError> check_request(const Request& request) {
  for (const Header& h : request.headers) {
    if (!is_token(h.name)) {
      return make_error(NetErrorKind::invalid_request, "a request header name is not a token");
    }
    // The message names the header but not its value, which may be a credential. Quoting the name
    // is fine here because it has just passed the token check.
    if (has_framing_char(h.value)) {
      return make_error(NetErrorKind::invalid_request,
                        "the value of request header " + h.name + " holds CR, LF or NUL");
    }
  }
  // Names, file names and content types end up in the part's own header lines, hence the check.
  // The part's data is body content and may hold any byte.
  if (const auto* parts = std::get_if<MultipartBody>(&request.body)) {
    for (const FormPart& p : *parts) {
      if (p.name.empty() || has_framing_char(p.name)) {
        return make_error(NetErrorKind::invalid_request,
                          "a form part name is empty or holds CR, LF or NUL");
      }
      if ((p.filename && has_framing_char(*p.filename)) ||
          (p.content_type && has_framing_char(*p.content_type))) {
        return make_error(
            NetErrorKind::invalid_request,
            "the file name or content type of form part " + p.name + " holds CR, LF or NUL");
      }
    }
  }
  if (const auto* bytes = std::get_if<BytesBody>(&request.body);
      bytes != nullptr && has_framing_char(bytes->content_type)) {
    return make_error(NetErrorKind::invalid_request, "the body content type holds CR, LF or NUL");
  }
  if ((request.method == Method::get || request.method == Method::head) &&
      !std::holds_alternative<std::monostate>(request.body)) {
    return make_error(NetErrorKind::invalid_request,
                      std::string(to_string(request.method)) + " requests carry no body");
  }
  // Zero passes: libcurl reads it as no limit for the whole transfer and as its built-in default
  // for connecting.
  if (request.connect_timeout_ms < 0 || request.total_timeout_ms < 0) {
    return make_error(NetErrorKind::invalid_request, "time limits cannot be negative");
  }
  return std::nullopt;
}

// The parsed address, how it may be fetched, and whether its host is this machine.
NetResult<CurlUrlPtr> parse_url(std::string_view url, UrlSecurity& security, bool& loopback) {
  // The address goes to libcurl as a C string, so a NUL would cut it there and a shorter address
  // than the caller gave would be judged and fetched.
  if (url.find('\0') != std::string_view::npos) {
    return std::unexpected(
        make_error(NetErrorKind::invalid_url, "the address holds NUL", CURLE_URL_MALFORMAT));
  }
  CurlUrlPtr u(curl_url());
  if (!u) {
    return std::unexpected(make_error(NetErrorKind::internal, "out of memory parsing the address",
                                      CURLE_OUT_OF_MEMORY));
  }
  const std::string text(url);
  // Unknown schemes parse too, so that they are refused as insecure rather than as malformed.
  if (const CURLUcode rc =
          curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return std::unexpected(make_error(
        NetErrorKind::invalid_url, std::string("not an absolute address: ") + curl_url_strerror(rc),
        CURLE_URL_MALFORMAT));
  }
  char* raw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &raw, 0) != CURLUE_OK) {
    return std::unexpected(
        make_error(NetErrorKind::invalid_url, "the address has no scheme", CURLE_URL_MALFORMAT));
  }
  const CurlStrPtr scheme(raw);
  // raw still holds the pointer that `scheme` owns. Clearing it means the curl_free below cannot
  // release that string a second time if the next call fails without writing to raw.
  raw = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &raw, 0) != CURLUE_OK || raw == nullptr ||
      *raw == '\0') {
    curl_free(raw);
    return std::unexpected(
        make_error(NetErrorKind::invalid_url, "the address has no host", CURLE_URL_MALFORMAT));
  }
  const CurlStrPtr host(raw);
  if (ascii_iequal(scheme.get(), "https")) {
    // Only for the proxy bypass here; no name is looked up for it.
    loopback = is_loopback_address(host.get()) || ascii_iequal(host.get(), "localhost");
    security = UrlSecurity::tls;
    return u;
  }
  // For a host name this asks the resolver and can block. It runs for every scheme but https,
  // although the answer only lets http through; `security` is written only when the address is
  // accepted.
  loopback = is_loopback_host(host.get());
  if (ascii_iequal(scheme.get(), "http") && loopback) {
    security = UrlSecurity::loopback_plain;
    return u;
  }
  return std::unexpected(make_error(NetErrorKind::insecure_scheme,
                                    "only https addresses (or http on loopback) are allowed",
                                    CURLE_UNSUPPORTED_PROTOCOL));
}

// State shared with libcurl's callbacks for one transfer.
struct Transfer {
  // Held by reference, so the caller's request, with its body bytes and handlers, must outlive the
  // transfer.
  const Request& request;
  CURL* easy = nullptr;
  Response response;
  std::vector<Header> current_headers;  // of the response being received
  bool head_delivered = false;
  std::optional<NetError> stop;  // why a callback stopped the transfer

  int status() const {
    // Stays 0 until a status line has arrived, so an error with status 0 means no response was
    // seen.
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    return static_cast<int>(code);
  }

  bool cancel_raised() const { return request.cancel != nullptr && request.cancel->cancelled(); }

  void stop_with(NetErrorKind kind, std::string message) {
    // The first reason wins, so a later callback cannot replace the cause that really ended the
    // transfer.
    if (!stop) stop = make_error(kind, std::move(message));
  }

  // The final response's head, once.
  bool deliver_head() {
    // Set before on_head runs, so a handler that refuses or throws is not called a second time.
    // The response it sees has its status and headers but still an empty body.
    head_delivered = true;
    response.status = status();
    response.headers = std::move(current_headers);
    current_headers.clear();
    if (request.on_head && !request.on_head(response)) {
      stop_with(NetErrorKind::aborted, "the response reader refused the response");
      return false;
    }
    return true;
  }

  bool accept_body(std::string_view chunk) {
    // Covers heads that accept_header_line held back, such as a redirect that is not being
    // followed: the first body chunk proves that no other head will replace it.
    if (!head_delivered && !deliver_head()) return false;
    // With on_body set, chunks go straight to the caller, response.body stays empty and
    // max_body_bytes is not applied.
    if (request.on_body) {
      if (!request.on_body(chunk)) {
        stop_with(NetErrorKind::aborted, "the response reader stopped the transfer");
        return false;
      }
      return true;
    }
    // Written as a subtraction so that the sum cannot overflow. It cannot wrap either, because the
    // body never grows past the limit. With a limit of 10 and 7 bytes held, a chunk of 4 is
    // refused (4 > 3) and a chunk of 3 fits exactly.
    if (chunk.size() > request.max_body_bytes - response.body.size()) {
      stop_with(
          NetErrorKind::body_too_large,
          "the response body is larger than " + std::to_string(request.max_body_bytes) + " bytes");
      return false;
    }
    response.body.append(chunk);
    return true;
  }

  // False stops the transfer.
  bool accept_header_line(std::string_view line) {
    if (line.starts_with("HTTP/")) {  // a new response (after 1xx or a redirect) starts over
      current_headers.clear();
      return true;
    }
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      if (!current_headers.empty()) {  // an obsolete folded continuation
        // Joins the continuation to the last header's value with one space: "a" followed by "  b"
        // gives "a b". A continuation before any header is ignored.
        std::string& value = current_headers.back().value;
        const std::string_view more = trim(line);
        if (!more.empty()) {
          if (!value.empty()) value += ' ';
          value += more;
        }
      }
      return true;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      // The blank line ending a head. A final one (no 1xx, no redirect that another head may
      // follow) reaches its reader now, so a body that never comes cannot hide the answer.
      if (trim(line).empty() && !head_delivered) {
        // For example 100 and 302 wait here, while 200 and 404 are delivered at once. A 304 waits
        // too and is delivered by perform after the loop if no body came.
        const int code = status();
        if (code >= 200 && (code < 300 || code >= 400)) return deliver_head();
      }
      return true;
    }
    // Split at the first colon, so later ones stay in the value: "Date: 10:30" gives "Date" and
    // "10:30". Lines that come after the head was delivered (trailers) collect here but do not
    // reach the response.
    current_headers.push_back(Header{std::string(trim(line.substr(0, colon))),
                                     std::string(trim(line.substr(colon + 1)))});
    return true;
  }

  // Callbacks run inside libcurl's C frames: nothing may be thrown through them.
  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::size_t n = size * count;
    try {
      // Returning a count other than n makes libcurl end the transfer with a write error; the real
      // reason is already in `stop`.
      return t->accept_body(std::string_view(data, n)) ? n : 0;
    } catch (...) {
      t->stop_with(NetErrorKind::aborted, "the response reader failed");
      return 0;
    }
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::size_t n = size * count;
    try {
      return t->accept_header_line(std::string_view(data, n)) ? n : 0;
    } catch (...) {
      t->stop_with(NetErrorKind::internal, "out of memory reading the response head");
      return 0;
    }
  }

  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(self);
    // A nonzero return makes libcurl abort. The loop in perform checks the same flag, and
    // whichever notices first, the caller gets the kind `cancelled`.
    if (!t->cancel_raised()) return 0;
    t->stop_with(NetErrorKind::cancelled, "the request was cancelled");
    return 1;
  }
};

// The header list: the caller's headers, a content type for a byte body unless the caller set
// one, and no "Expect: 100-continue" round trip.
NetResult<SlistPtr> build_headers(const Request& request) {
  SlistPtr list;
  bool has_expect = false;
  bool has_content_type = false;
  const auto append = [&](const std::string& line) {
    // curl_slist_append returns the head, which for a non-empty list is the pointer already owned.
    // Ownership is therefore released before reset, or reset would free the list it is about to
    // keep. On failure the old list stays owned and is freed as usual.
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    (void)list.release();
    list.reset(next);
    return true;
  };
  for (const Header& h : request.headers) {
    has_expect = has_expect || ascii_iequal(h.name, "Expect");
    has_content_type = has_content_type || ascii_iequal(h.name, "Content-Type");
    // "Name;" is libcurl's way of sending a header with an empty value ("Name:" removes one).
    if (!append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) {
      return std::unexpected(make_error(NetErrorKind::internal, "out of memory building headers",
                                        CURLE_OUT_OF_MEMORY));
    }
  }
  bool ok = true;
  // A multipart body gets no line here, because libcurl writes that content type itself with the
  // boundary it picked. "Content-Type:" without a value removes libcurl's default.
  if (!has_content_type) {
    if (const auto* bytes = std::get_if<BytesBody>(&request.body)) {
      ok = append("Content-Type: " + bytes->content_type);
    } else if (std::holds_alternative<std::monostate>(request.body)) {
      ok = append("Content-Type:");  // an empty POST is no url-encoded form
    }
  }
  if (ok && !has_expect) ok = append("Expect:");
  if (!ok) {
    return std::unexpected(
        make_error(NetErrorKind::internal, "out of memory building headers", CURLE_OUT_OF_MEMORY));
  }
  return list;
}

// The form is tied to this easy handle and must stay alive until the transfer is over. libcurl
// copies the names and data, so `parts` is not referred to afterwards.
NetResult<MimePtr> build_form(CURL* easy, const MultipartBody& parts) {
  MimePtr mime(curl_mime_init(easy));
  if (!mime) {
    return std::unexpected(
        make_error(NetErrorKind::internal, "out of memory building the form", CURLE_OUT_OF_MEMORY));
  }
  for (const FormPart& p : parts) {
    curl_mimepart* part = curl_mime_addpart(mime.get());
    // The checks stop at the first failure, so a null part is not passed on. The data length is
    // explicit, which lets part data hold NUL bytes.
    bool ok = part != nullptr && curl_mime_name(part, p.name.c_str()) == CURLE_OK &&
              curl_mime_data(part, p.data.data(), p.data.size()) == CURLE_OK;
    if (ok && p.filename) ok = curl_mime_filename(part, p.filename->c_str()) == CURLE_OK;
    if (ok && p.content_type) ok = curl_mime_type(part, p.content_type->c_str()) == CURLE_OK;
    if (!ok) {
      return std::unexpected(make_error(NetErrorKind::internal,
                                        "could not build form part " + p.name, CURLE_FAILED_INIT));
    }
  }
  return mime;
}

}  // namespace

std::string_view to_string(NetErrorKind kind) noexcept {
  switch (kind) {
    case NetErrorKind::invalid_url:
      return "invalid_url";
    case NetErrorKind::insecure_scheme:
      return "insecure_scheme";
    case NetErrorKind::invalid_request:
      return "invalid_request";
    case NetErrorKind::connect:
      return "connect";
    case NetErrorKind::tls:
      return "tls";
    case NetErrorKind::timeout:
      return "timeout";
    case NetErrorKind::cancelled:
      return "cancelled";
    case NetErrorKind::redirect:
      return "redirect";
    case NetErrorKind::body_too_large:
      return "body_too_large";
    case NetErrorKind::aborted:
      return "aborted";
    case NetErrorKind::transfer:
      return "transfer";
    case NetErrorKind::internal:
      return "internal";
    case NetErrorKind::other:
      return "other";
  }
  return "other";
}

// perform passes the result's data() to libcurl as a C string, so each return must stay a
// NUL-terminated literal.
std::string_view to_string(Method method) noexcept {
  switch (method) {
    case Method::get:
      return "GET";
    case Method::head:
      return "HEAD";
    case Method::post:
      return "POST";
    case Method::put:
      return "PUT";
    case Method::patch:
      return "PATCH";
    case Method::del:
      return "DELETE";
  }
  return "GET";
}

// Returns the first match if a name occurs more than once. The view points into `headers` and is
// valid only while that vector and its string stay unchanged.
std::optional<std::string_view> find_header(const std::vector<Header>& headers,
                                            std::string_view name) noexcept {
  for (const Header& h : headers) {
    if (ascii_iequal(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

bool is_loopback_address(std::string_view host) noexcept {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  char text[INET6_ADDRSTRLEN + 1] = {};
  // Leaves room for the terminating NUL that inet_pton needs, since the buffer starts zeroed and
  // at most sizeof text - 1 characters are copied. An empty host, also from "[]", is no address.
  if (host.empty() || host.size() >= sizeof text) return false;
  host.copy(text, host.size());
  in_addr v4{};
  if (::inet_pton(AF_INET, text, &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text, &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

bool is_loopback_sockaddr(const sockaddr* addr) noexcept {
  if (addr == nullptr) return false;
  if (addr->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(addr);
    return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
  }
  if (addr->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(addr);
    return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr) != 0;
  }
  return false;
}

bool is_loopback_host(std::string_view host) noexcept {
  if (is_loopback_address(host)) return true;
  // A bracketed host is an address literal that has just failed the test above, so it is not
  // looked up as a name. DNS names have at most 253 characters.
  if (host.empty() || host.front() == '[' || host.size() > 253) return false;
  // A name counts when every address it resolves to is on this machine.
  const std::string name(host);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  bool all = true;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    all = all && is_loopback_sockaddr(a->ai_addr);
  }
  ::freeaddrinfo(found);
  return all;
}

// Applies the same rules as perform without sending a request; a plain http name may still be
// looked up.
NetResult<UrlSecurity> check_url(std::string_view url) {
  UrlSecurity security = UrlSecurity::tls;
  bool loopback = false;
  auto parsed = parse_url(url, security, loopback);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return security;
}

NetResult<Response> HttpClient::perform(const Request& request) const {
  if (const CURLcode rc = global_init(); rc != CURLE_OK) {
    return std::unexpected(
        make_error(NetErrorKind::internal,
                   std::string("could not start libcurl: ") + curl_easy_strerror(rc), rc));
  }
  if (auto refused = check_request(request)) return std::unexpected(std::move(*refused));
  UrlSecurity security = UrlSecurity::tls;
  bool loopback = false;
  auto url = parse_url(request.url, security, loopback);
  if (!url) return std::unexpected(std::move(url.error()));
  // Looked at after parse_url, which may have spent time in a name lookup, and before any
  // connection is made.
  if (request.cancel != nullptr && request.cancel->cancelled()) {
    return std::unexpected(make_error(NetErrorKind::cancelled, "the request was cancelled"));
  }

  // Owned by the transfer and freed after the easy handle, which refers to them.
  auto headers = build_headers(request);
  if (!headers) return std::unexpected(std::move(headers.error()));
  MimePtr form;
  CurlPtr curl(curl_easy_init());
  MultiPtr multi(curl_multi_init());
  if (!curl || !multi) {
    return std::unexpected(
        make_error(NetErrorKind::internal, "could not create a libcurl handle", CURLE_FAILED_INIT));
  }
  CURL* c = curl.get();
  // libcurl holds a pointer to t and to errbuf during the transfer, so both must stay in place
  // until the loop is done.
  Transfer t{request, c, {}, {}, false, std::nullopt};
  char errbuf[CURL_ERROR_SIZE] = {};

  bool set_ok = true;
  // After the first failure the remaining options are skipped, and set_ok is tested once below.
  // curl_easy_setopt is variadic and reads the argument by the option's type, so numbers must be
  // passed as long (1L) or curl_off_t, not int.
  const auto set = [&](CURLoption opt, auto value) {
    set_ok = set_ok && curl_easy_setopt(c, opt, value) == CURLE_OK;
  };
  set(CURLOPT_CURLU, url->get());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, errbuf);
  // The first request's scheme was checked above; every later one (a redirect) must be https.
  set(CURLOPT_PROTOCOLS_STR, security == UrlSecurity::tls ? "https" : "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, request.redirects == RedirectMode::follow_https ? 1L : 0L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (options_.ca_file) set(CURLOPT_CAINFO, options_.ca_file->c_str());
  if (loopback) set(CURLOPT_PROXY, "");  // traffic to this machine never goes through a proxy
  if (!options_.user_agent.empty()) set(CURLOPT_USERAGENT, options_.user_agent.c_str());
  set(CURLOPT_TIMEOUT_MS, request.total_timeout_ms);
  set(CURLOPT_CONNECTTIMEOUT_MS, request.connect_timeout_ms);
  if (request.low_speed) {
    set(CURLOPT_LOW_SPEED_LIMIT, request.low_speed->bytes_per_second);
    set(CURLOPT_LOW_SPEED_TIME, request.low_speed->duration_s);
  }
  set(CURLOPT_HTTPHEADER, headers->get());
  set(CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  set(CURLOPT_WRITEDATA, &t);
  set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  set(CURLOPT_HEADERDATA, &t);
  set(CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  set(CURLOPT_XFERINFODATA, &t);
  set(CURLOPT_NOPROGRESS, 0L);

  const bool has_body = !std::holds_alternative<std::monostate>(request.body);
  // POST, PUT and PATCH without a body still send one of length zero, while a DELETE without a
  // body gets only its verb and no POST options.
  const bool sends_body = has_body || request.method == Method::post ||
                          request.method == Method::put || request.method == Method::patch;
  switch (request.method) {
    case Method::get:
      set(CURLOPT_HTTPGET, 1L);
      break;
    case Method::head:
      set(CURLOPT_NOBODY, 1L);
      break;
    case Method::post:
      set(CURLOPT_POST, 1L);
      break;
    case Method::put:
    case Method::patch:
    case Method::del:
      // The body options below are POST's; the verb replaces POST on the wire.
      if (sends_body) set(CURLOPT_POST, 1L);
      set(CURLOPT_CUSTOMREQUEST, to_string(request.method).data());
      break;
  }
  // libcurl does not copy POSTFIELDS; it reads the caller's bytes during the transfer. The
  // explicit size lets the body hold NUL bytes.
  if (const auto* bytes = std::get_if<BytesBody>(&request.body)) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes->data.size()));
    set(CURLOPT_POSTFIELDS, bytes->data.data());
  } else if (const auto* parts = std::get_if<MultipartBody>(&request.body)) {
    auto built = build_form(c, *parts);
    if (!built) return std::unexpected(std::move(built.error()));
    // Moved to the outer variable because `built` ends with this block, while libcurl still needs
    // the form during the transfer.
    form = std::move(*built);
    set(CURLOPT_MIMEPOST, form.get());
  } else if (sends_body) {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    set(CURLOPT_POSTFIELDS, "");
  }
  if (!set_ok) {
    return std::unexpected(
        make_error(NetErrorKind::internal, "curl_easy_setopt failed", CURLE_FAILED_INIT));
  }

  // The multi interface, so that the cancel flag is looked at every kCancelPollMs even while
  // no bytes flow (libcurl's own progress calls slow to one a second then).
  CURLcode result = CURLE_OK;
  bool cancelled = false;
  {
    MultiAttachment attachment(multi.get(), c);
    if (!attachment.attached()) {
      return std::unexpected(
          make_error(NetErrorKind::internal, "curl_multi_add_handle failed", CURLE_FAILED_INIT));
    }
    int running = 1;
    for (;;) {
      if (const CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
        return std::unexpected(make_error(
            NetErrorKind::internal, std::string("curl_multi_perform: ") + curl_multi_strerror(mc),
            CURLE_FAILED_INIT));
      }
      // Tested before the cancel flag, so a transfer that has already finished keeps its result
      // even if the flag is raised just then.
      if (running == 0) break;
      if (t.cancel_raised()) {
        // Needs its own flag: leaving the loop early queues no completion message, so `result`
        // would still read CURLE_OK.
        cancelled = true;
        break;
      }
      if (const CURLMcode mc = curl_multi_poll(multi.get(), nullptr, 0, kCancelPollMs, nullptr);
          mc != CURLM_OK) {
        return std::unexpected(make_error(
            NetErrorKind::internal, std::string("curl_multi_poll: ") + curl_multi_strerror(mc),
            CURLE_FAILED_INIT));
      }
    }
    // Read while the easy handle is still attached, because removing it from the multi handle
    // discards its messages.
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) result = msg->data.result;
    }
  }

  const auto failed = [&](NetError e) {
    e.http_status = t.status();
    logger()->debug("{} request failed ({}): {}", to_string(request.method), to_string(e.kind),
                    e.message);
    return std::unexpected(std::move(e));
  };
  if (cancelled) {
    return failed(make_error(NetErrorKind::cancelled, "the request was cancelled",
                             CURLE_ABORTED_BY_CALLBACK));
  }
  if (t.stop) {
    // curl_code still carries libcurl's view (such as a write error), while the kind and message
    // come from the callback that stopped the transfer.
    NetError e = std::move(*t.stop);
    e.curl_code = result;
    return failed(std::move(e));
  }
  if (result != CURLE_OK) {
    // The error buffer is more specific than the generic text for the code, but libcurl does not
    // fill it for every failure.
    std::string detail =
        errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    return failed(make_error(kind_of(result), std::move(detail), result));
  }
  // Reached for example by a 304, or a redirect that is not followed, without a body. `stop` is
  // empty at this point, so a refusal in deliver_head is what fills it and the dereference is
  // valid.
  if (!t.head_delivered && !t.deliver_head()) return failed(std::move(*t.stop));
  logger()->debug("{} request answered {}", to_string(request.method), t.response.status);
  return std::move(t.response);
}

}  // namespace qel::net
