// The one place where the OCR engine touches ONNX Runtime: the process-wide environment, model
// loading with a shape contract, and running one NCHW float32 batch under a CancelHandle.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <glintocr/cancel.hpp>
#include <glintocr/error.hpp>
#include <glintocr/tensor.hpp>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct OrtEnv;
struct OrtSession;

namespace glintocr {

struct InferenceConfig;

// One axis of a shape expectation or of a resolved shape: a fixed extent, or none for "any".
using Dim = std::optional<std::uint64_t>;
inline constexpr Dim kAnyDim = std::nullopt;
using InputShape = std::array<Dim, 4>;  // N, C, H, W

// Who releases an environment handed to OcrRuntime::from_environment.
enum class EnvOwnership {
  kRuntime,  // the last OcrRuntime copy releases it
  kCaller,   // the application keeps it and releases it after the last model is gone
};

// A shared handle to one ONNX Runtime environment; the environment goes with the last copy.
class OcrRuntime {
 public:
  // A runtime over an environment the calling application already owns.
  static OcrRuntime from_environment(OrtEnv* env, EnvOwnership ownership);

  OrtEnv* env() const noexcept { return env_.get(); }
  // The environment holds the engine's tensor allocator, which its sessions then use.
  bool lends_tensor_allocator() const noexcept { return lends_tensor_allocator_; }

 private:
  explicit OcrRuntime(std::shared_ptr<OrtEnv> env, bool lends_tensor_allocator = false) noexcept
      : env_(std::move(env)), lends_tensor_allocator_(lends_tensor_allocator) {}
  std::shared_ptr<OrtEnv> env_;
  bool lends_tensor_allocator_ = false;

  friend std::expected<OcrRuntime, OcrError> shared_runtime();
};

// The process's environment ("glintocr"), created on first use and kept until exit. A failed
// creation leaves the slot empty so the next call tries again. Safe from any thread.
// Its sessions draw their tensors from one allocator that keeps freed large blocks for the runs
// that follow; release_tensor_memory() gives those back.
std::expected<OcrRuntime, OcrError> shared_runtime();

// Hands the freed tensor memory that the shared runtime's sessions keep for reuse back to the
// system; returns the bytes released. For when a burst of runs is over (one image's OCR): the
// runs of the next burst then take fresh pages again. Safe from any thread, also during runs.
std::size_t release_tensor_memory() noexcept;

struct OrtSessionDeleter {
  void operator()(OrtSession* session) const noexcept;
};
using OrtSessionPtr = std::unique_ptr<OrtSession, OrtSessionDeleter>;

// One loaded model. Read-only after loading; runs take it by const reference.
struct OnnxModel {
  // First, so that it is destroyed last: the environment must outlive the session.
  OcrRuntime runtime;

  OrtSessionPtr session;
  InputShape input_shape;         // resolved against the expectation
  std::vector<Dim> output_shape;  // first output, resolved
  std::filesystem::path model_path;

  // Read once at load so that runs need not ask the session again.
  std::string input_name;
  std::vector<std::string> output_names;
  // The session has a CPU arena: each run hands the arena's unused chunks back when it ends,
  // so a large image's activations do not stay with the process.
  bool shrink_arena = false;
};

// Checks the file, opens a session with the options of `inference`, and checks that the model
// has exactly one float32 rank-4 input matching `expected_input` and a float32 first output of
// rank expected_output.size() matching `expected_output`. Without `runtime`, the shared runtime.
std::expected<OnnxModel, OcrError> load_onnx_model(
    const std::filesystem::path& model_path, const InferenceConfig& inference,
    const InputShape& expected_input, std::span<const Dim> expected_output,
    std::optional<OcrRuntime> runtime = std::nullopt);

// Runs one batch (rank 4, NCHW, standard layout; borrowed, not copied) and returns the first
// output as an owned array after checking its shape and batch size. Cancellation before, during
// or right after the run gives the cancellation error.
std::expected<FloatArray, OcrError> run_model(const OnnxModel& model, const FloatArray& input,
                                              const CancelHandle& cancel);

}  // namespace glintocr
