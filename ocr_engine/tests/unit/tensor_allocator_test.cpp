/*
 * Checks the tensor allocator first through direct allocations, then through real model runs on
 * the shared runtime. The direct tests look at alignment, at the byte counters and at how freed
 * large blocks are kept, reused or given up. The last test runs a small model three times and
 * reads the same counters. Those counters outlive a single test, so both fixtures release the kept
 * blocks before and after each one.
 */
#include "../../src/tensor_allocator.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <glintocr/config.hpp>
#include <glintocr/inference.hpp>
#include <string>

#include "onnx_test_models.hpp"

namespace glintocr {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Holds one allocation for the length of a scope. Freeing a large block is what makes it a kept
// one, so the closing braces in these tests are steps of the test. A copy would free the same
// pointer twice, hence no copying.
struct Block {
  // Must stay declared before p, whose initializer already calls through it.
  OrtAllocator* a = detail::tensor_allocator();
  void* p = nullptr;
  explicit Block(std::size_t size) : p(a->Alloc(a, size)) {}
  ~Block() { a->Free(a, p); }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
};

class TensorAllocator : public ::testing::Test {
 protected:
  void SetUp() override { detail::release_kept_blocks(); }
  void TearDown() override { detail::release_kept_blocks(); }
};

TEST_F(TensorAllocator, BlocksOfEverySizeAreAlignedWritableAndAccounted) {
  const auto before = detail::tensor_memory();
  // The sizes straddle the 1 MiB limit: kMiB - 1 must leave the counter alone, while kMiB is the
  // first size that must raise it.
  for (std::size_t size : {std::size_t{1}, std::size_t{1000}, kMiB - 1, kMiB, 3 * kMiB + 5}) {
    SCOPED_TRACE(size);
    Block b(size);
    // Stops here on null, before memset would write through it.
    ASSERT_NE(b.p, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.p) % 64, 0u);
    std::memset(b.p, 0xA5, size);
    EXPECT_EQ(static_cast<unsigned char*>(b.p)[size - 1], 0xA5);
    const auto now = detail::tensor_memory();
    if (size >= kMiB) {
      // A lower bound only, as the counter may rise by more than was asked for.
      EXPECT_GE(now.in_use_bytes - before.in_use_bytes, size);
    } else {
      EXPECT_EQ(now.in_use_bytes, before.in_use_bytes);  // from malloc
    }
  }
  // Each block died at the end of its loop pass, so freed blocks must no longer count as in use,
  // even when kept.
  EXPECT_EQ(detail::tensor_memory().in_use_bytes, before.in_use_bytes);
}

TEST_F(TensorAllocator, AFreedBlockServesRequestsDownToHalfItsSizeUntilReleased) {
  void* first = nullptr;
  {
    Block b(3 * kMiB);
    first = b.p;
  }
  const std::size_t kept = detail::tensor_memory().kept_bytes;
  EXPECT_GE(kept, 3 * kMiB);
  {
    // 2 MiB is above half of 3 MiB (1.5 MiB), so the kept block fits and leaves the kept count
    // whole.
    Block smaller(2 * kMiB);  // reused: no new pages
    EXPECT_EQ(smaller.p, first);
    EXPECT_EQ(detail::tensor_memory().kept_bytes, 0u);
  }
  {
    Block much_smaller(kMiB);  // under half: a mapping of its own, and the kept one goes for it
    EXPECT_NE(much_smaller.p, first);
    EXPECT_EQ(detail::tensor_memory().kept_bytes, 0u);
  }
  EXPECT_GT(detail::tensor_memory().kept_bytes, 0u);
  // What is left to release is the 1 MiB block freed at the end of the scope above.
  EXPECT_GE(detail::release_kept_blocks(), kMiB);
  EXPECT_EQ(detail::tensor_memory().kept_bytes, 0u);
  EXPECT_EQ(detail::release_kept_blocks(), 0u);
}

TEST_F(TensorAllocator, ANewMappingUnmapsAsManyKeptBytesOldestFirst) {
  { Block a(2 * kMiB); }
  { Block b(5 * kMiB); }  // misses: the 2 MiB one goes
  // Had the 2 MiB block survived, the count would be at least 7 MiB; the upper bound of 6 MiB
  // rules that out.
  const std::size_t five = detail::tensor_memory().kept_bytes;
  EXPECT_GE(five, 5 * kMiB);
  EXPECT_LT(five, 6 * kMiB);
  Block c(12 * kMiB);  // misses: the 5 MiB one goes too
  // Read while c is still alive, since freeing it would add to the kept bytes again.
  EXPECT_EQ(detail::tensor_memory().kept_bytes, 0u);
}

class SharedRuntimeRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("glintocr-tensor-alloc-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    detail::release_kept_blocks();
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    detail::release_kept_blocks();
  }
  std::filesystem::path dir_;
};

TEST_F(SharedRuntimeRuns, DrawFromTheTensorAllocatorAndReleaseHandsItBack) {
  const std::vector<testing::OnnxDim> dims = {std::string("n"), std::int64_t{3}, std::string("h"),
                                              std::string("w")};
  const testing::OnnxGraph neg{.nodes = {testing::op("Neg", {"x"}, {"y"})},
                               .inputs = {{"x", testing::kOnnxFloat, dims}},
                               .outputs = {{"y", testing::kOnnxFloat, dims}}};
  const auto path = dir_ / "neg.onnx";
  testing::write_model(path, neg);
  auto runtime = shared_runtime();
  ASSERT_TRUE(runtime) << runtime.error();
  ASSERT_TRUE(runtime->lends_tensor_allocator());
  auto m = load_onnx_model(path, InferenceConfig{}, {kAnyDim, 3, kAnyDim, kAnyDim},
                           std::vector<Dim>(4, kAnyDim));
  ASSERT_TRUE(m) << m.error();

  FloatArray in = FloatArray::zeros({1, 3, 256, 512});  // 1.5 MiB: a large block
  // Gives the checked elements values other than zero: index 1000 holds 30 and the last, 393215,
  // holds 74, so an output left at zero fails.
  for (std::size_t i = 0; i < in.size(); ++i) in.data[i] = static_cast<float>(i % 97);
  CancelHandle cancel;
  std::size_t kept_after_first = 0;
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    auto out = run_model(*m, in, cancel);
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(out->shape, in.shape);
    EXPECT_EQ(out->data[1000], -in.data[1000]);
    EXPECT_EQ(out->data.back(), -in.data.back());
    const std::size_t kept = detail::tensor_memory().kept_bytes;
    if (run == 0) kept_after_first = kept;
    EXPECT_GE(kept, in.size() * sizeof(float));  // the output's block, freed after the copy
    // Equal counts after runs 1 and 2 show that blocks do not pile up from run to run.
    EXPECT_EQ(kept, kept_after_first);           // and the next runs reuse it
  }
  EXPECT_GE(release_tensor_memory(), in.size() * sizeof(float));
  EXPECT_EQ(detail::tensor_memory().kept_bytes, 0u);
  EXPECT_TRUE(run_model(*m, in, cancel));  // fresh pages after a release
}

}  // namespace
}  // namespace glintocr
