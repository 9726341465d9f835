/*
 * Fills a cache directory with the model files of a named OCR profile and checks each one against
 * a pinned SHA-256 digest. A static table gives names and digests, from which profiles with full
 * addresses are built for a model hub. ensure_models selects the files the wanted stages need,
 * takes a lock on the directory once something is missing, and passes each file to
 * ensure_model_asset, which verifies a present file or downloads an absent one. A download is
 * written and hashed chunk by chunk into a ".part" file and gets its final name only after the
 * digest matches. Existing files are never replaced.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <glintocr/model.hpp>
#include <memory>
#include <qel/core/log.hpp>
#include <qel/core/unique_fd.hpp>
#include <qel/net/http.hpp>
#include <utility>

#ifndef GLINTOCR_DEFAULT_HUB
// A build may define its own hub here; a non-empty QEL_MODEL_HUB in the environment takes
// precedence at run time.
#define GLINTOCR_DEFAULT_HUB ""
#endif

namespace fs = std::filesystem;

namespace glintocr {
namespace {

auto logger() {
  static auto log = qel::log::target("glintocr::model_cache");
  return log;
}

// ---------------------------------------------------------------------------------------------
// The profile table.

constexpr std::string_view kOnnxRelease = "v3.9.0";

// The views refer to string literals, so they stay valid for the whole program. An empty sha256 is
// allowed in the table, but ensure_model_asset refuses such a file.
struct AssetNames {
  std::string_view description;
  std::string_view file;
  std::optional<std::string_view> sha256;
};

// One table row, expanded by make_profile. The folder fields are separate from the file names
// because they need not agree: ppocrv6-medium takes its classifier from the PP-OCRv4 family and
// its dictionary from the PP-OCRv6_rec_small folder.
struct ProfileSpec {
  std::string_view name;
  std::string_view family;
  std::string_view cls_family;    // folder family of the classifier
  std::string_view dict_release;  // release of the dictionary path
  std::string_view rec_folder;    // recognition-model folder of the dictionary path
  AssetNames det, cls, rec, dict;
  std::array<std::uint64_t, 3> cls_image_shape;
};

constexpr std::array<std::uint64_t, 3> kClsShapeV4{3, 48, 192};
constexpr std::array<std::uint64_t, 3> kClsShapeV5{3, 80, 160};

constexpr std::string_view kV4Cls = "ch_ppocr_mobile_v2.0_cls_mobile.onnx";
constexpr std::string_view kV4ClsDescription = "PP-OCRv4 text direction classifier";

// Only the last profile's files can be obtained here, so only its digests are known; the others
// stay unpinned and are refused by the cache until someone pins them.
const ProfileSpec kProfileSpecs[] = {
    {"ppocrv6-small",
     "PP-OCRv6",
     "PP-OCRv4",
     "master",
     "PP-OCRv6_rec_small",
     {"PP-OCRv6 small detection model", "PP-OCRv6_det_small.onnx", {}},
     {kV4ClsDescription, kV4Cls, {}},
     {"PP-OCRv6 small recognition model", "PP-OCRv6_rec_small.onnx", {}},
     {"PP-OCRv6 recognition dictionary", "ppocrv6_dict.txt", {}},
     kClsShapeV4},
    {"ppocrv6-tiny",
     "PP-OCRv6",
     "PP-OCRv4",
     "master",
     "PP-OCRv6_rec_tiny",
     {"PP-OCRv6 tiny detection model", "PP-OCRv6_det_tiny.onnx", {}},
     {kV4ClsDescription, kV4Cls, {}},
     {"PP-OCRv6 tiny recognition model", "PP-OCRv6_rec_tiny.onnx", {}},
     {"PP-OCRv6 tiny recognition dictionary", "ppocrv6_tiny_dict.txt", {}},
     kClsShapeV4},
    {"ppocrv6-medium",
     "PP-OCRv6",
     "PP-OCRv4",
     "master",
     "PP-OCRv6_rec_small",
     {"PP-OCRv6 medium detection model", "PP-OCRv6_det_medium.onnx", {}},
     {kV4ClsDescription, kV4Cls, {}},
     {"PP-OCRv6 medium recognition model", "PP-OCRv6_rec_medium.onnx", {}},
     {"PP-OCRv6 recognition dictionary", "ppocrv6_dict.txt", {}},
     kClsShapeV4},
    {"ppocrv4-en-mobile",
     "PP-OCRv4",
     "PP-OCRv4",
     kOnnxRelease,
     "en_PP-OCRv4_rec_mobile",
     {"PP-OCRv4 English mobile detection model", "en_PP-OCRv3_det_mobile.onnx", {}},
     {kV4ClsDescription, kV4Cls, {}},
     {"PP-OCRv4 English mobile recognition model", "en_PP-OCRv4_rec_mobile.onnx", {}},
     {"PP-OCRv4 English recognition dictionary", "en_dict.txt", {}},
     kClsShapeV4},
    {"ppocrv5-ch-mobile",
     "PP-OCRv5",
     "PP-OCRv5",
     kOnnxRelease,
     "ch_PP-OCRv5_rec_server",
     {"PP-OCRv5 Chinese mobile detection model", "ch_PP-OCRv5_det_mobile.onnx", {}},
     {"PP-OCRv5 mobile text-line orientation classifier",
      "ch_PP-LCNet_x0_25_textline_ori_cls_mobile.onnx",
      {}},
     {"PP-OCRv5 Chinese mobile recognition model", "ch_PP-OCRv5_rec_mobile.onnx", {}},
     {"PP-OCRv5 recognition dictionary", "ppocrv5_dict.txt", {}},
     kClsShapeV5},
    {"ppocrv5-en-mobile",
     "PP-OCRv5",
     "PP-OCRv5",
     kOnnxRelease,
     "en_PP-OCRv5_rec_mobile",
     {"PP-OCRv5 Chinese mobile detection model", "ch_PP-OCRv5_det_mobile.onnx", {}},
     {"PP-OCRv5 mobile text-line orientation classifier",
      "ch_PP-LCNet_x0_25_textline_ori_cls_mobile.onnx",
      {}},
     {"PP-OCRv5 English mobile recognition model", "en_PP-OCRv5_rec_mobile.onnx", {}},
     {"PP-OCRv5 English recognition dictionary", "ppocrv5_en_dict.txt", {}},
     kClsShapeV5},
    {"ppocrv5-ch-server",
     "PP-OCRv5",
     "PP-OCRv5",
     kOnnxRelease,
     "ch_PP-OCRv5_rec_server",
     {"PP-OCRv5 Chinese server detection model", "ch_PP-OCRv5_det_server.onnx", {}},
     {"PP-OCRv5 server text-line orientation classifier",
      "ch_PP-LCNet_x1_0_textline_ori_cls_server.onnx",
      {}},
     {"PP-OCRv5 Chinese server recognition model", "ch_PP-OCRv5_rec_server.onnx", {}},
     {"PP-OCRv5 recognition dictionary", "ppocrv5_dict.txt", {}},
     kClsShapeV5},
    {kPinnedProfileName,
     "PP-OCRv4",
     "PP-OCRv4",
     kOnnxRelease,
     "ch_PP-OCRv4_rec_infer",
     {"PP-OCRv4 Chinese mobile detection model", "ch_PP-OCRv4_det_infer.onnx",
      "30a86f5731181461d08021402766601e4302a9b9b9666be8aff402696339cdff"},
     {kV4ClsDescription, "ch_ppocr_mobile_v2.0_cls_infer.onnx",
      "491843a3c65de46295864c6815e41127eaa812c4dac1e19c6850ec49da9d3640"},
     {"PP-OCRv4 Chinese mobile recognition model", "ch_PP-OCRv4_rec_infer.onnx",
      "06b3e6af6c59a1ba5d53790ed8c2e4b2de389870b6cf5a97f349f3412cb269c0"},
     {"PP-OCRv4 Chinese recognition dictionary", "ppocr_keys_v1.txt",
      "28b2362ad4ab2dc38769aa72feb535e3a9ddb3fd2a7585a05920e6393b1dc7f7"},
     kClsShapeV4},
};

// Puts nothing between the parts, so callers supply slashes and spaces themselves.
std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out += p;
  return out;
}

ModelAsset make_asset(const AssetNames& names, std::string url, AssetKind kind) {
  return ModelAsset{names.description, names.file, std::move(url), names.sha256, kind};
}

// Turns a table row into a full profile: the addresses come from the row and the hub, while the
// thresholds and batch sizes are the same for every profile. The hub must not end in a slash,
// since each address continues with "/resolve/"; the callers strip it.
ModelProfile make_profile(const ProfileSpec& s, std::string_view hub) {
  const auto onnx_url = [&](std::string_view family, std::string_view stage,
                            std::string_view file) {
    // For the stage "det" of the pinned profile this gives the hub followed by
    // "/resolve/v3.9.0/onnx/PP-OCRv4/det/ch_PP-OCRv4_det_infer.onnx".
    return join({hub, "/resolve/", kOnnxRelease, "/onnx/", family, "/", stage, "/", file});
  };
  ModelProfile p;
  p.name = s.name;
  p.family = s.family;
  p.det = make_asset(s.det, onnx_url(s.family, "det", s.det.file), AssetKind::det);
  p.det_max_candidates = 1000;
  p.det_limit_side_len = 736;
  p.det_mean = {0.5f, 0.5f, 0.5f};
  p.det_std = {0.5f, 0.5f, 0.5f};
  p.det_thresh = 0.3f;
  p.det_box_thresh = 0.5f;
  p.det_unclip_ratio = 1.6f;
  p.det_min_size = 3;
  p.det_limit_type = LimitType::min;
  // Has to come after the common settings above, because it overwrites the 736 that was just
  // assigned.
  if (s.name == kPinnedProfileName) {
    // Ours. Screen text is already at the scale the detector reads best: raising every short side
    // to 736 made a one-line region a 4096-pixel-wide input (over a second a line), while 64 only
    // lifts slivers and keeps a full screen of small text as it is.
    p.det_limit_side_len = 64;
  }
  p.cls = make_asset(s.cls, onnx_url(s.cls_family, "cls", s.cls.file), AssetKind::cls);
  p.cls_labels = {"0", "180"};
  p.cls_image_shape = s.cls_image_shape;
  p.cls_batch_size = 6;
  p.cls_thresh = 0.9f;
  p.rec = make_asset(s.rec, onnx_url(s.family, "rec", s.rec.file), AssetKind::rec);
  p.rec_image_shape = {3, 48, 320};
  p.rec_batch_size = 6;
  // Dictionaries live under "/paddle/" and may come from another release than the models. For
  // ppocrv6-tiny the path after the hub is
  // "/resolve/master/paddle/PP-OCRv6/rec/PP-OCRv6_rec_tiny/ppocrv6_tiny_dict.txt".
  p.dict = make_asset(s.dict,
                      join({hub, "/resolve/", s.dict_release, "/paddle/", s.family, "/rec/",
                            s.rec_folder, "/", s.dict.file}),
                      AssetKind::dict);
  return p;
}

// Independent of the locale: only the bytes A to Z are folded, by adding 32, so 'A' (65) becomes
// 'a' (97). Bytes outside ASCII must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
    };
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Small POSIX and OpenSSL helpers.

std::error_code errno_code(int err) { return std::error_code(err, std::generic_category()); }

OcrError asset_error(AssetErrorKind kind, std::string message, const fs::path& path) {
  return OcrError::asset(kind, std::move(message), path);
}

OcrError io_error(std::string message, const fs::path& path, int err) {
  return asset_error(AssetErrorKind::Io, std::move(message), path).with_source(errno_code(err));
}

struct EvpMdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};

// Incremental hash whose failures stick: once a step fails, ok_ stays false, later updates do
// nothing and hex returns an empty string. Callers can therefore feed data without checking each
// call. hex finishes the digest, so it is called once, after the last update.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
  }
  void update(const void* data, std::size_t size) {
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), data, size) == 1;
  }
  // Empty when OpenSSL failed, which then never equals a pinned digest.
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), digest, &len) != 1) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    // The high half of each byte comes first, so 0xa3 becomes "a3" and the 32-byte digest becomes
    // 64 characters. The letters are lower case, and the pinned digests must be too, because they
    // are compared as plain strings.
    for (unsigned int i = 0; i < len; ++i) {
      out += kHex[digest[i] >> 4];
      out += kHex[digest[i] & 0x0f];
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, EvpMdCtxDeleter> ctx_;
  bool ok_ = false;
};

// write may take fewer bytes than offered. If 60 of 100 are accepted, the loop goes on with the
// remaining 40 from where the first call stopped. An interrupted call is repeated, and err is set
// only when the result is false.
bool write_all(int fd, const char* data, std::size_t size, int& err) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Removes `path` if present; the errno of a failure other than "absent".
int remove_if_present(const fs::path& path) {
  // An absent file already is the wanted state, so ENOENT counts as success.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
  return errno;
}

// False for any failure of stat, not just for an absent file, and also for a symbolic link that
// leads nowhere. It only serves as an early check; what finally protects an existing file is
// install_no_replace.
bool path_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string mismatch_message(const fs::path& path, std::string_view expected,
                             std::string_view actual) {
  return join({"sha256 mismatch for ", path.string(), ": expected ", expected, ", got ", actual});
}

// Installs `part` as `path` only if `path` does not exist, atomically.
enum class InstallResult { installed, exists, failed };
// The kernel checks for the name and takes it in one step, so a file that another process creates
// at the last moment is not overwritten. err is meaningful when the result is not installed.
InstallResult install_no_replace(const fs::path& part, const fs::path& path, int& err) {
  if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
    return InstallResult::installed;
  }
  err = errno;
  if (err == EEXIST) return InstallResult::exists;
  if (err != EINVAL && err != ENOSYS) return InstallResult::failed;
  // The file system cannot rename without replacing: a hard link refuses an existing name too.
  if (::link(part.c_str(), path.c_str()) != 0) {
    // The link fails with EEXIST under the same condition as the rename, so callers see one result
    // for both ways of installing.
    err = errno;
    return err == EEXIST ? InstallResult::exists : InstallResult::failed;
  }
  ::unlink(part.c_str());
  // After the link both names led to the same file, and the unlink above took away the part name.
  // Its result is ignored, because the model is already complete under its final name.
  return InstallResult::installed;
}

// ---------------------------------------------------------------------------------------------
// The download.

// What a failed transfer tells the caller: the libcurl code, the status if one arrived, and
// the client's text.
HttpClientError http_error(const qel::net::NetError& e) {
  return HttpClientError{e.curl_code, e.http_status, e.message};
}

// The body's way to disk: the part file is opened when the final response's body begins, and
// every chunk is written and hashed as it arrives.
struct Download {
  // Only references are stored, so the asset and both paths must outlive this object.
  // download_asset keeps it as a local beside its own parameters, which meets that.
  Download(const ModelAsset& a, const fs::path& p, const fs::path& pp)
      : asset(a), path(p), part(pp) {}

  const ModelAsset& asset;
  const fs::path& path;
  const fs::path& part;

  bool body_started = false;
  qel::UniqueFd out;
  Sha256 sha;
  std::optional<OcrError> error;  // our own failure inside a callback

  // Runs once, when the final response's body begins (or the transfer ends without one).
  bool begin_body(int code) {
    // Set before any check, so download_asset can tell a connection that never delivered a
    // response from one that broke off while the body was being read.
    body_started = true;
    // Only 200 to 299 is accepted. A 404 is recorded with libcurl code 0 and status 404, since the
    // transfer itself worked, and the error page never reaches the disk.
    if (code < 200 || code > 299) {
      error =
          asset_error(AssetErrorKind::Download, "download returned an error for " + asset.url, path)
              .with_source(HttpClientError{0, code, "HTTP status " + std::to_string(code)});
      return false;
    }
    // The file was absent when ensure_model_asset looked, but a program that does not take the
    // cache lock may have put it there since. Checking again here avoids fetching a whole body
    // that could not be installed.
    if (path_exists(path)) {
      ::unlink(part.c_str());
      error = asset_error(AssetErrorKind::Io,
                          join({"refusing to replace existing model file ", path.string(),
                                " while installing ", asset.description}),
                          path);
      return false;
    }
    if (const int err = remove_if_present(part); err != 0) {
      error = io_error("failed to remove stale model part file " + part.string(), part, err);
      return false;
    }
    // O_TRUNC makes the file start empty even if it reappeared after the removal above, so its
    // content matches the hash, which also starts from nothing. O_CLOEXEC keeps the descriptor out
    // of child processes.
    out.reset(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out) {
      error = io_error("failed to create model part file " + part.string(), part, errno);
      return false;
    }
    return true;
  }

  bool write_chunk(std::string_view chunk) {
    int err = 0;
    if (!write_all(out.get(), chunk.data(), chunk.size(), err)) {
      error = io_error("failed to write model part file " + part.string(), part, err);
      return false;
    }
    // Only after the whole chunk has been written, so the digest covers the same bytes in the same
    // order as the part file.
    sha.update(chunk.data(), chunk.size());
    return true;
  }
};

std::expected<void, OcrError> download_asset(const ModelAsset& asset, const fs::path& path,
                                             const fs::path& part) {
  // Declared before the request because the callbacks hold a reference to it and must not outlive
  // it.
  Download d(asset, path, part);
  // Model files are parsed by ONNX Runtime: the client fetches them only over verified TLS, and
  // plain HTTP only from this machine (a local mirror or a test hub).
  const qel::net::HttpClient client(
      qel::net::ClientOptions{std::string(kModelDownloadUserAgent), std::nullopt});
  qel::net::Request request;
  request.method = qel::net::Method::get;
  request.url = asset.url;
  request.total_timeout_ms = kModelDownloadTotalTimeoutMs;
  request.low_speed =
      qel::net::LowSpeedLimit{.bytes_per_second = 1, .duration_s = kModelDownloadStallSeconds};
  request.on_head = [&d](const qel::net::Response& head) { return d.begin_body(head.status); };
  request.on_body = [&d](std::string_view chunk) { return d.write_chunk(chunk); };

  // Closes and deletes the part file on every failure from here on, whether or not it was opened.
  // It touches only the part name, so a model file that someone else installed stays where it is.
  const auto fail_cleanup = [&](OcrError e) {
    d.out.reset();
    ::unlink(part.c_str());
    return std::unexpected(std::move(e));
  };

  logger()->info("downloading {} from {}", asset.description, asset.url);
  auto response = client.perform(request);
  // Looked at before the response: when a callback refused the transfer, for instance because the
  // disk was full, the recorded error says why, while the client can only say that the transfer
  // did not complete.
  if (d.error) return fail_cleanup(std::move(*d.error));
  if (!response) {
    const qel::net::NetError& e = response.error();
    if (e.kind == qel::net::NetErrorKind::internal) {
      return fail_cleanup(asset_error(AssetErrorKind::Download, "failed to build HTTP client", path)
                              .with_source(http_error(e)));
    }
    if (d.body_started) {
      logger()->warn("reading {} failed: {}", asset.url, e.message);
      return fail_cleanup(asset_error(AssetErrorKind::Download,
                                      "failed to read response body for " + asset.url, path)
                              .with_source(http_error(e)));
    }
    // Includes an address that is not https (nor http on loopback), and a redirect that was
    // refused (not https) or went on too long.
    logger()->warn("download of {} from {} failed: {}", asset.description, asset.url, e.message);
    return fail_cleanup(
        asset_error(AssetErrorKind::Download,
                    join({"failed to download ", asset.description, " from ", asset.url}), path)
            .with_source(http_error(e)));
  }

  // The data must be on disk before the file gets its final name. Otherwise a crash soon after the
  // rename could leave a model under that name whose content was never written.
  if (::fsync(d.out.get()) != 0) {
    return fail_cleanup(io_error("failed to sync model part file " + part.string(), part, errno));
  }
  const std::string actual = d.sha.hex();
  // Comes before the install, so the final name is not given to bytes that failed the check. An
  // empty digest after an OpenSSL failure ends here too, as a mismatch.
  if (asset.sha256 && actual != *asset.sha256) {
    return fail_cleanup(asset_error(AssetErrorKind::ChecksumMismatch,
                                    mismatch_message(path, *asset.sha256, actual), path));
  }
  // Closed by hand, not through UniqueFd::close, so that the error keeps its errno as source.
  if (::close(d.out.release()) != 0) {
    return fail_cleanup(io_error("failed to write model part file " + part.string(), part, errno));
  }
  int err = 0;
  switch (install_no_replace(part, path, err)) {
    case InstallResult::installed:
      logger()->info("installed {} at {}", asset.description, path.string());
      return {};
    case InstallResult::exists:
      return fail_cleanup(
          asset_error(AssetErrorKind::Io,
                      join({"refusing to replace model file ", path.string(), " created while ",
                            asset.description, " was downloading"}),
                      path));
    // Leaves the switch for the shared error below, which uses the err that install_no_replace
    // filled in.
    case InstallResult::failed:
      break;
  }
  return fail_cleanup(
      io_error("failed to atomically install downloaded model " + path.string(), path, err));
}

}  // namespace

// -----------------------------------------------------------------------------------------------

std::string model_hub_base() {
  std::string hub;
  // A variable that is set but empty counts as unset, so the built-in hub applies.
  if (const char* env = std::getenv("QEL_MODEL_HUB"); env != nullptr && *env != '\0') {
    hub = env;
  } else {
    hub = GLINTOCR_DEFAULT_HUB;
  }
  while (!hub.empty() && hub.back() == '/') hub.pop_back();
  return hub;
}

// Strips trailing slashes again, because a caller may pass a base that did not come from
// model_hub_base; "hub//" is treated like "hub". The result has the order of the table.
std::vector<ModelProfile> model_profiles_for_hub(std::string_view hub_base) {
  while (!hub_base.empty() && hub_base.back() == '/') hub_base.remove_suffix(1);
  std::vector<ModelProfile> out;
  out.reserve(std::size(kProfileSpecs));
  for (const ProfileSpec& entry : kProfileSpecs) out.push_back(make_profile(entry, hub_base));
  return out;
}

std::span<const ModelProfile> model_profiles() {
  // Built on the first call and kept until the process ends, so the returned span stays valid. The
  // environment variable is read only then, and changing it later has no effect on this table.
  static const std::vector<ModelProfile> table = model_profiles_for_hub(model_hub_base());
  return table;
}

// Ignores ASCII case, so "PPOCRV6-Tiny" finds "ppocrv6-tiny". The caller gets a copy and may
// adjust it without changing the shared table; an unknown name gives nullopt.
std::optional<ModelProfile> find_model_profile(std::string_view name) {
  for (const ModelProfile& p : model_profiles()) {
    if (ascii_iequal(p.name, name)) return p;
  }
  return std::nullopt;
}

// Recognition brings two files, the model and its dictionary, so det and rec together give three
// assets. ensure_models prepares them in the order listed here.
std::vector<ModelAsset> select_model_assets(const ModelProfile& profile, ModelStages stages) {
  std::vector<ModelAsset> out;
  if (stages.det) out.push_back(profile.det);
  if (stages.cls) out.push_back(profile.cls);
  if (stages.rec) {
    out.push_back(profile.rec);
    out.push_back(profile.dict);
  }
  return out;
}

fs::path part_path(const fs::path& path) {
  fs::path out = path;
  // Appends to the last component, so "a.onnx" becomes "a.onnx.part" in the same directory.
  // Staying in one directory matters, because neither a rename nor a hard link can cross file
  // systems.
  out += ".part";
  return out;
}

// The moved-from lock is left with -1, so its destructor closes nothing and the descriptor has one
// owner.
ModelCacheLock::ModelCacheLock(ModelCacheLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

ModelCacheLock& ModelCacheLock::operator=(ModelCacheLock&& other) noexcept {
  // Without this test a self-move would close the descriptor in release and lose the lock. A
  // different lock already held here is dropped before the new one is taken over.
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ModelCacheLock::~ModelCacheLock() { release(); }

void ModelCacheLock::release() noexcept {
  // Closing the lock's own open file description drops the flock.
  if (fd_ >= 0) ::close(fd_);
  // Marks the lock as gone, so a second release, such as the one in the destructor, cannot close a
  // descriptor number that has since been reused.
  fd_ = -1;
}

// Waits without a time limit until the lock is free. The directory must exist already. The lock
// file serves only as something to lock and is left in place afterwards: deleting it would let two
// processes lock different files under the same name.
std::expected<ModelCacheLock, OcrError> lock_model_cache(const fs::path& dir) {
  const fs::path lock_path = dir / kModelCacheLockName;
  qel::UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) {
    return std::unexpected(
        io_error("failed to open model cache lock " + lock_path.string(), lock_path, errno));
  }
  // flock, not fcntl: its lock belongs to this open file description, so two threads of one
  // process that each call here exclude each other.
  int rc = 0;
  do {
    // LOCK_EX blocks, and a signal can break the wait with EINTR, in which case it starts again.
    rc = ::flock(fd.get(), LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first, because building the message allocates memory and could change errno.
    const int err = errno;
    return std::unexpected(io_error("failed to lock model cache " + dir.string(), dir, err));
  }
  return ModelCacheLock(fd.release());
}

// Reads the file in chunks, so memory use does not grow with the model's size. An OpenSSL failure
// is not an error here; it gives an empty string, which the caller's comparison with the pinned
// digest then refuses.
std::expected<std::string, OcrError> sha256_file(const fs::path& path) {
  qel::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    return std::unexpected(
        asset_error(err == ENOENT ? AssetErrorKind::NotFound : AssetErrorKind::Io,
                    "failed to open model file " + path.string(), path)
            .with_source(errno_code(err)));
  }
  Sha256 sha;
  std::vector<char> buffer(kModelChunkBytes);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error("failed to read model file " + path.string(), path, errno));
    }
    // A read of 0 means the end of the file. An empty file ends here at once and yields the digest
    // of no data.
    if (n == 0) break;
    sha.update(buffer.data(), static_cast<std::size_t>(n));
  }
  return sha.hex();
}

// A file that is present is either accepted or refused, and is not repaired, replaced or deleted.
// Only an absent one can lead to a download. This function takes no lock itself; ensure_models
// does that before calling it for a missing file.
std::expected<void, OcrError> ensure_model_asset(const fs::path& dir, const ModelAsset& asset,
                                                 DownloadMode mode) {
  const fs::path path = dir / asset.file;
  // A file ONNX Runtime will parse must be the one that was pinned: without a digest nothing is
  // installed or accepted.
  const auto unpinned = [&] {
    return std::unexpected(
        asset_error(AssetErrorKind::ChecksumMismatch,
                    join({"no pinned sha256 for ", asset.description,
                          "; refusing to use unverified model file ", path.string()}),
                    path));
  };

  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      return std::unexpected(asset_error(AssetErrorKind::Io,
                                         "model asset path is not a file: " + path.string(), path));
    }
    // Comes before the hash, since without a digest there is nothing to compare the result with.
    if (!asset.sha256) return unpinned();
    auto actual = sha256_file(path);
    if (!actual) return std::unexpected(std::move(actual.error()));
    if (*actual != *asset.sha256) {
      return std::unexpected(asset_error(AssetErrorKind::ChecksumMismatch,
                                         mismatch_message(path, *asset.sha256, *actual), path));
    }
    return {};
  }
  // Only ENOENT means absent. Any other failure, such as a directory that may not be searched, is
  // reported instead of being taken as a reason to download. errno still belongs to the stat call
  // above.
  if (errno != ENOENT)
    return std::unexpected(io_error("failed to inspect model asset " + path.string(), path, errno));

  if (mode == DownloadMode::offline) {
    return std::unexpected(
        asset_error(AssetErrorKind::NotFound,
                    join({"missing model asset ", asset.description, " at ", path.string(),
                          "; allow downloads or place the file in the model cache"}),
                    path));
  }
  // Refused before any network traffic, because the downloaded file could not be verified.
  if (!asset.sha256) return unpinned();

  const fs::path part = part_path(path);
  // A part file can be left over from a process that was killed. It is deleted rather than
  // resumed, since the hash has to see the content from its first byte.
  if (const int err = remove_if_present(part); err != 0) {
    return std::unexpected(
        io_error("failed to remove stale model part file " + part.string(), part, err));
  }
  return download_asset(asset, path, part);
}

// Prepares the files one by one and stops at the first failure; those already installed stay and
// are found, and verified again, by the next call. Offline the directory is still created, but
// nothing is fetched.
std::expected<void, OcrError> ensure_models(const fs::path& dir, const ModelProfile& profile,
                                            ModelStages stages, DownloadMode mode) {
  const std::vector<ModelAsset> assets = select_model_assets(profile, stages);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    return std::unexpected(
        asset_error(AssetErrorKind::Io, "failed to create model cache " + dir.string(), dir)
            .with_source(ec));
  }
  std::optional<ModelCacheLock> lock;  // released on every return
  for (const ModelAsset& asset : assets) {
    // The lock is taken at the first missing file and then kept for the rest, so a complete cache
    // and offline mode never wait for another process.
    if (mode != DownloadMode::offline && !lock) {
      struct stat st {};
      // Only decides whether to lock. ensure_model_asset looks again afterwards, which is what
      // makes waiting worthwhile: if another process installed the file in the meantime, it is
      // verified and used instead of being downloaded twice.
      if (::stat((dir / asset.file).c_str(), &st) != 0) {
        auto taken = lock_model_cache(dir);
        if (!taken) return std::unexpected(std::move(taken.error()));
        lock.emplace(std::move(*taken));
      }
    }
    if (auto ok = ensure_model_asset(dir, asset, mode); !ok) {
      return std::unexpected(
          std::move(ok.error()).with_context(join({"failed to prepare ", asset.description})));
    }
  }
  return {};
}

}  // namespace glintocr
