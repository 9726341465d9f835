// Cooperative cancellation of one OCR run, and the run's stage timings.
//
// Every stage reads the flag at fixed checkpoints; each model run registers its ONNX Runtime run
// options here so that cancel() can terminate an inference that is already in flight.
#pragma once

#include <chrono>
#include <expected>
#include <glintocr/error.hpp>
#include <memory>

struct OrtRunOptions;

namespace glintocr {

// Durations of one run in milliseconds. Each stage fills its own fields and leaves the rest at
// zero; the pipeline adds the records field by field.
struct OcrTimings {
  double prepare_ms = 0.0;
  double det_preprocess_ms = 0.0;
  double det_inference_ms = 0.0;
  double det_postprocess_ms = 0.0;
  double crop_ms = 0.0;
  double cls_preprocess_ms = 0.0;
  double cls_inference_ms = 0.0;
  double cls_postprocess_ms = 0.0;
  double rec_preprocess_ms = 0.0;
  double rec_inference_ms = 0.0;
  double rec_postprocess_ms = 0.0;
  double assemble_ms = 0.0;
  double total_ms = 0.0;

  OcrTimings& operator+=(const OcrTimings& other) noexcept;
};

// Whole seconds plus nanoseconds / 1e9, times 1000.
double duration_ms(std::chrono::steady_clock::duration elapsed) noexcept;

// Milliseconds since `start` on the monotonic clock.
inline double elapsed_ms_since(std::chrono::steady_clock::time_point start) noexcept {
  return duration_ms(std::chrono::steady_clock::now() - start);
}

class RunOptionsRegistration;

// Shared by every holder: copies see the same flag and the same registered run options.
// Once cancelled, a handle stays cancelled.
class CancelHandle {
 public:
  CancelHandle();

  bool is_cancelled() const noexcept;

  // The checkpoint: the cancellation error when the flag is set, success otherwise.
  std::expected<void, OcrError> check() const;

  // Sets the flag and terminates the run options of every model run in flight.
  // Safe from any thread.
  void cancel() const noexcept;

 private:
  struct State;
  std::shared_ptr<State> state_;

  friend class RunOptionsRegistration;
  friend std::expected<RunOptionsRegistration, OcrError> register_run_options(
      const CancelHandle& cancel);
};

// One model run's ONNX Runtime run options, registered with a CancelHandle until released.
// Move-only; destruction releases the registration.
class RunOptionsRegistration {
 public:
  RunOptionsRegistration(RunOptionsRegistration&& other) noexcept = default;
  RunOptionsRegistration& operator=(RunOptionsRegistration&& other) noexcept;
  RunOptionsRegistration(const RunOptionsRegistration&) = delete;
  RunOptionsRegistration& operator=(const RunOptionsRegistration&) = delete;
  ~RunOptionsRegistration();

  // The run options to hand to the session run; null after release().
  OrtRunOptions* run_options() const noexcept { return run_options_.get(); }

  // Unregisters these run options; other registrations of the handle stay.
  void release() noexcept;

 private:
  RunOptionsRegistration(std::shared_ptr<CancelHandle::State> state,
                         std::shared_ptr<OrtRunOptions> run_options) noexcept
      : state_(std::move(state)), run_options_(std::move(run_options)) {}

  std::shared_ptr<CancelHandle::State> state_;
  std::shared_ptr<OrtRunOptions> run_options_;

  friend std::expected<RunOptionsRegistration, OcrError> register_run_options(
      const CancelHandle& cancel);
};

// Creates run options for one model run and registers them with `cancel`. Fails with the
// cancellation error when the handle is (or becomes, during registration) cancelled, and with a
// run-options runtime error when ONNX Runtime refuses.
std::expected<RunOptionsRegistration, OcrError> register_run_options(const CancelHandle& cancel);

}  // namespace glintocr
