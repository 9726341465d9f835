#include <atomic>
#include <glintocr/cancel.hpp>
#include <mutex>
#include <vector>

#include "ort_api.hpp"

namespace glintocr {

OcrTimings& OcrTimings::operator+=(const OcrTimings& o) noexcept {
  prepare_ms += o.prepare_ms;
  det_preprocess_ms += o.det_preprocess_ms;
  det_inference_ms += o.det_inference_ms;
  det_postprocess_ms += o.det_postprocess_ms;
  crop_ms += o.crop_ms;
  cls_preprocess_ms += o.cls_preprocess_ms;
  cls_inference_ms += o.cls_inference_ms;
  cls_postprocess_ms += o.cls_postprocess_ms;
  rec_preprocess_ms += o.rec_preprocess_ms;
  rec_inference_ms += o.rec_inference_ms;
  rec_postprocess_ms += o.rec_postprocess_ms;
  assemble_ms += o.assemble_ms;
  total_ms += o.total_ms;
  return *this;
}

double duration_ms(std::chrono::steady_clock::duration elapsed) noexcept {
  using namespace std::chrono;
  const auto whole = duration_cast<seconds>(elapsed);
  const auto nanos = duration_cast<nanoseconds>(elapsed - whole);
  return (static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0;
}

struct CancelHandle::State {
  // C++ mutexes are not poisoned by an exception unwinding through a holder, so the "ignore the
  // poison mark" rule holds by construction.
  std::mutex lock;
  // The model runs in flight: several when batches of one run are recognised at once.
  std::vector<std::shared_ptr<OrtRunOptions>> run_options;
  std::atomic<bool> cancelled{false};
};

CancelHandle::CancelHandle() : state_(std::make_shared<State>()) {}

bool CancelHandle::is_cancelled() const noexcept {
  return state_->cancelled.load(std::memory_order_acquire);
}

std::expected<void, OcrError> CancelHandle::check() const {
  if (is_cancelled()) return std::unexpected(OcrError::cancelled());
  return {};
}

void CancelHandle::cancel() const noexcept {
  state_->cancelled.store(true, std::memory_order_release);
  // The lock only copies the registration; the shared copy keeps the run options alive for the
  // call into ONNX Runtime.
  std::vector<std::shared_ptr<OrtRunOptions>> run_options;
  {
    std::lock_guard guard(state_->lock);
    run_options = state_->run_options;
  }
  for (const auto& options : run_options) {
    // A failure to terminate leaves the run to finish; its result is dropped as cancelled.
    (void)detail::take_status(detail::ort_api()->RunOptionsSetTerminate(options.get()));
  }
}

RunOptionsRegistration& RunOptionsRegistration::operator=(RunOptionsRegistration&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    run_options_ = std::move(other.run_options_);
  }
  return *this;
}

RunOptionsRegistration::~RunOptionsRegistration() { release(); }

void RunOptionsRegistration::release() noexcept {
  if (state_ && run_options_) {
    std::lock_guard guard(state_->lock);
    std::erase(state_->run_options, run_options_);
  }
  run_options_.reset();
  state_.reset();
}

std::expected<RunOptionsRegistration, OcrError> register_run_options(const CancelHandle& cancel) {
  if (cancel.is_cancelled()) return std::unexpected(OcrError::cancelled());

  const OrtApi* api = detail::ort_api();
  if (api == nullptr) {
    return std::unexpected(
        OcrError::runtime(RuntimeErrorKind::RunOptions, "failed to create ONNX run options")
            .with_source(detail::api_unavailable()));
  }
  OrtRunOptions* raw = nullptr;
  if (auto err = detail::take_status(api->CreateRunOptions(&raw))) {
    return std::unexpected(
        OcrError::runtime(RuntimeErrorKind::RunOptions, "failed to create ONNX run options")
            .with_source(std::move(*err)));
  }
  std::shared_ptr<OrtRunOptions> options(raw, detail::OrtReleaser<OrtRunOptions>{});

  {
    std::lock_guard guard(cancel.state_->lock);
    cancel.state_->run_options.push_back(options);
  }
  RunOptionsRegistration registration(cancel.state_, options);

  // A cancel that landed between the first check and the registration saw no run options to
  // terminate; terminate them here so the run cannot start unnoticed.
  if (cancel.is_cancelled()) {
    (void)detail::take_status(api->RunOptionsSetTerminate(options.get()));
    registration.release();
    return std::unexpected(OcrError::cancelled());
  }
  return registration;
}

}  // namespace glintocr
