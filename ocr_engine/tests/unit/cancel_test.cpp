/*
 * Exercises the cancellation handle, the run options registered with it and the arithmetic of
 * stage timings. A handle is copied, cancelled or passed to register_run_options, and the outcome
 * is read back through is_cancelled(), check() and run_options(). No model is loaded.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <glintocr/cancel.hpp>

namespace glintocr {
namespace {

TEST(CancelHandle, CopiesShareOneFlagThatStaysSet) {
  CancelHandle a;
  CancelHandle b = a;
  EXPECT_FALSE(a.is_cancelled());
  EXPECT_TRUE(a.check());
  b.cancel();
  EXPECT_TRUE(a.is_cancelled());
  auto r = a.check();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  b.cancel();  // idempotent
  EXPECT_TRUE(b.is_cancelled());
}

TEST(CancelHandle, RegistrationOnACancelledHandleFails) {
  CancelHandle cancel;
  cancel.cancel();
  auto r = register_run_options(cancel);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
}

TEST(CancelHandle, OlderReleaseLeavesNewerRegistrationInPlace) {
  CancelHandle cancel;
  auto first = register_run_options(cancel);
  ASSERT_TRUE(first) << first.error();
  auto second = register_run_options(cancel);
  ASSERT_TRUE(second) << second.error();
  ASSERT_NE(first->run_options(), second->run_options());
  // The older registration goes first while the newer one is alive, so a release must remove its
  // own entry and not simply whatever the handle holds.
  first->release();
  EXPECT_EQ(first->run_options(), nullptr);
  // The newer run options are still what a cancel terminates; cancel() must reach them without
  // touching freed memory (the sanitizer build watches this).
  EXPECT_NE(second->run_options(), nullptr);
  cancel.cancel();
  second->release();
  EXPECT_TRUE(cancel.is_cancelled());
}

TEST(OcrTimings, AddsFieldByField) {
  OcrTimings a{.prepare_ms = 1, .det_inference_ms = 2, .rec_postprocess_ms = 3, .total_ms = 4};
  OcrTimings b{.prepare_ms = 0.5, .crop_ms = 7, .rec_postprocess_ms = 1, .total_ms = 1};
  a += b;
  // Exact comparison works because these sums have no rounding in binary. A field set on one side
  // only counts as 0 on the other.
  EXPECT_EQ(a.prepare_ms, 1.5);
  EXPECT_EQ(a.det_inference_ms, 2);
  EXPECT_EQ(a.crop_ms, 7);
  EXPECT_EQ(a.rec_postprocess_ms, 4);
  EXPECT_EQ(a.total_ms, 5);
  EXPECT_EQ(a.cls_inference_ms, 0);
}

TEST(OcrTimings, DurationIsSecondsPlusNanosInMilliseconds) {
  using namespace std::chrono;
  // 2 s give 2000 ms and 500,000 ns give 0.5 ms.
  EXPECT_DOUBLE_EQ(duration_ms(seconds(2) + nanoseconds(500'000)), 2000.5);
  EXPECT_EQ(duration_ms(nanoseconds(0)), 0.0);
  EXPECT_EQ(duration_ms(milliseconds(1)), 1.0);
}

}  // namespace
}  // namespace glintocr
