// Built-in model profiles and the per-user model cache.
//
// A profile names the model files of the three stages and the parameters that go with them. The
// cache verifies files that are present against their pinned SHA-256 digest (never touching them)
// and downloads missing ones into "<file>.part", hashing while streaming, then installs them with
// a rename that refuses to replace. A lock file serialises every caller that finds a file missing.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <glintocr/error.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace glintocr {

enum class AssetKind : std::uint8_t { det = 0, cls = 1, rec = 2, dict = 3 };

// How the detector's `limit_side_len` is applied.
enum class LimitType : std::uint8_t {
  min = 0,  // raise the short side to it when shorter
  max = 1,  // lower the long side to it when longer
};

struct ModelAsset {
  std::string_view description;  // used in messages
  std::string_view file;         // name inside the cache folder
  std::string url;               // full download address
  std::optional<std::string_view>
      sha256;  // 64 lower-case hex digits; absent = unpinned, never installed
  AssetKind kind = AssetKind::det;
};

struct ModelProfile {
  std::string_view name;
  std::string_view family;  // "PP-OCRv4", "PP-OCRv5" or "PP-OCRv6"

  ModelAsset det;
  std::uint64_t det_max_candidates = 0;
  std::uint32_t det_limit_side_len = 0;
  std::array<float, 3> det_mean{};
  std::array<float, 3> det_std{};
  float det_thresh = 0.0f;
  float det_box_thresh = 0.0f;
  float det_unclip_ratio = 0.0f;
  std::uint32_t det_min_size = 0;
  LimitType det_limit_type = LimitType::min;

  ModelAsset cls;
  std::vector<std::string_view> cls_labels;        // model output order
  std::array<std::uint64_t, 3> cls_image_shape{};  // channels, height, width
  std::uint64_t cls_batch_size = 0;
  float cls_thresh = 0.0f;

  ModelAsset rec;
  std::array<std::uint64_t, 3> rec_image_shape{};  // channels, height, width
  std::uint64_t rec_batch_size = 0;
  ModelAsset dict;
};

// The application's profile; its files can be obtained and its digests are pinned.
inline constexpr std::string_view kPinnedProfileName = "ppocrv4-ch-mobile";

// The download base: QEL_MODEL_HUB when set and not empty, else the build's default hub.
// Trailing slashes are dropped.
std::string model_hub_base();

// The built-in table with download addresses under `hub_base`, in table order.
std::vector<ModelProfile> model_profiles_for_hub(std::string_view hub_base);

// The built-in table under model_hub_base(), built on first use.
std::span<const ModelProfile> model_profiles();

// ASCII case-insensitive exact match on the profile name; the first match in table order.
std::optional<ModelProfile> find_model_profile(std::string_view name);

// Which stages' files are wanted.
struct ModelStages {
  bool det = true;
  bool cls = true;
  bool rec = true;
};

// Assets of the enabled stages, always in the order det, cls, rec, dict.
std::vector<ModelAsset> select_model_assets(const ModelProfile& profile, ModelStages stages);

enum class DownloadMode : std::uint8_t {
  allow,    // fetch missing files from the hub
  offline,  // a missing file is a not-found error
};

inline constexpr std::string_view kModelCacheLockName = ".glintocr-model-cache.lock";
inline constexpr std::string_view kModelDownloadUserAgent = "Mozilla/5.0 glintocr-rs";
// A download fails when no byte arrives for 30 s, or after 30 min in all: room for a
// 200 MB model on a 1 Mbit/s link, which a limit on the whole transfer of 30 s never gave.
inline constexpr long kModelDownloadStallSeconds = 30;
inline constexpr long kModelDownloadTotalTimeoutMs = 30L * 60 * 1000;
inline constexpr std::size_t kModelChunkBytes = 65'536;

// An exclusive lock on the cache folder's lock file, held until destruction. Each lock owns its
// own open file description, so it excludes other threads of this process as well as other
// processes.
class ModelCacheLock {
 public:
  ModelCacheLock(ModelCacheLock&& other) noexcept;
  ModelCacheLock& operator=(ModelCacheLock&& other) noexcept;
  ModelCacheLock(const ModelCacheLock&) = delete;
  ModelCacheLock& operator=(const ModelCacheLock&) = delete;
  ~ModelCacheLock();

  void release() noexcept;

 private:
  explicit ModelCacheLock(int fd) noexcept : fd_(fd) {}
  int fd_ = -1;
  friend std::expected<ModelCacheLock, OcrError> lock_model_cache(const std::filesystem::path& dir);
};

// Opens (creating, not truncating) dir/".glintocr-model-cache.lock" and waits for an exclusive
// lock on it.
std::expected<ModelCacheLock, OcrError> lock_model_cache(const std::filesystem::path& dir);

// `path` with ".part" appended to its file name.
std::filesystem::path part_path(const std::filesystem::path& path);

// Lower-case hex SHA-256 of a file's contents, read in 64 KiB chunks.
std::expected<std::string, OcrError> sha256_file(const std::filesystem::path& path);

// Makes sure dir/asset.file is present and matches the asset's digest, downloading it unless
// `mode` is offline. Does not lock; ensure_models does.
std::expected<void, OcrError> ensure_model_asset(const std::filesystem::path& dir,
                                                 const ModelAsset& asset, DownloadMode mode);

// Creates `dir`, then ensures each asset of the enabled stages in order. Takes the cache lock
// only when a file is missing and downloads are allowed, and holds it until it returns.
std::expected<void, OcrError> ensure_models(const std::filesystem::path& dir,
                                            const ModelProfile& profile, ModelStages stages,
                                            DownloadMode mode);

}  // namespace glintocr
