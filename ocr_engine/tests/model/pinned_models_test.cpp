/*
 * Hashes the model files on disk against the SHA-256 digests of the pinned profile, then checks
 * that ensure_models accepts the same directory in offline mode.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <glintocr/model.hpp>

namespace glintocr {
namespace {

// The files the set-up fetched must be exactly the ones the application's profile pins.
TEST(PinnedModels, SetUpFilesMatchTheProfileDigests) {
  const std::filesystem::path dir = GLINTOCR_TEST_MODELS_DIR;
  const auto profile = find_model_profile(kPinnedProfileName);
  ASSERT_TRUE(profile);
  const auto assets = select_model_assets(*profile, ModelStages{});
  // Looks for every file before hashing one, so an incomplete directory skips the test instead of
  // failing it.
  for (const ModelAsset& asset : assets) {
    if (!std::filesystem::exists(dir / asset.file))
      GTEST_SKIP() << "not fetched: " << (dir / asset.file);
  }
  for (const ModelAsset& asset : assets) {
    const auto digest = sha256_file(dir / asset.file);
    ASSERT_TRUE(digest) << digest.error().to_string();
    EXPECT_EQ(*digest, *asset.sha256) << asset.file;
  }
  const auto ok = ensure_models(dir, *profile, ModelStages{}, DownloadMode::offline);
  EXPECT_TRUE(ok.has_value()) << ok.error().to_string();
}

}  // namespace
}  // namespace glintocr
