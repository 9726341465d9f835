// Proves the dependency path on a clean machine: the ONNX Runtime library loads, answers the
// header's API version, and runs the detection model once straight through the C API.
#include <gtest/gtest.h>
#include <onnxruntime_c_api.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

// ONNX Runtime keeps one small allocation of its own past exit (it shows with a bare CreateEnv
// and ReleaseEnv too); the leak checker of the sanitizer build is told to ignore that library only.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }

namespace {

const OrtApi* api() { return OrtGetApiBase()->GetApi(ORT_API_VERSION); }

// Fails the test with ONNX Runtime's message and releases the status.
::testing::AssertionResult ok(OrtStatus* status) {
  if (status == nullptr) return ::testing::AssertionSuccess();
  std::string msg = api()->GetErrorMessage(status);
  api()->ReleaseStatus(status);
  return ::testing::AssertionFailure() << msg;
}

template <class T, void (*Release)(T*)>
struct Deleter {
  void operator()(T* p) const noexcept { Release(p); }
};

void release_env(OrtEnv* p) { api()->ReleaseEnv(p); }
void release_options(OrtSessionOptions* p) { api()->ReleaseSessionOptions(p); }
void release_session(OrtSession* p) { api()->ReleaseSession(p); }
void release_memory_info(OrtMemoryInfo* p) { api()->ReleaseMemoryInfo(p); }
void release_value(OrtValue* p) { api()->ReleaseValue(p); }
void release_shape(OrtTensorTypeAndShapeInfo* p) { api()->ReleaseTensorTypeAndShapeInfo(p); }

TEST(OrtSmoke, DetectionModelRunsOnceThroughTheCApi) {
  ASSERT_NE(api(), nullptr) << "library does not serve API version " << ORT_API_VERSION;
  const std::filesystem::path model =
      std::filesystem::path(GLINTOCR_TEST_MODELS_DIR) / "ch_PP-OCRv4_det_infer.onnx";
  ASSERT_TRUE(std::filesystem::is_regular_file(model)) << model;

  OrtEnv* env_raw = nullptr;
  ASSERT_TRUE(ok(api()->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "glintocr-smoke", &env_raw)));
  std::unique_ptr<OrtEnv, Deleter<OrtEnv, release_env>> env(env_raw);

  OrtSessionOptions* opts_raw = nullptr;
  ASSERT_TRUE(ok(api()->CreateSessionOptions(&opts_raw)));
  std::unique_ptr<OrtSessionOptions, Deleter<OrtSessionOptions, release_options>> opts(opts_raw);
  ASSERT_TRUE(ok(api()->SetIntraOpNumThreads(opts.get(), 1)));
  ASSERT_TRUE(ok(
      api()->SetSessionGraphOptimizationLevel(opts.get(), static_cast<GraphOptimizationLevel>(3))));

  OrtSession* session_raw = nullptr;
  ASSERT_TRUE(ok(api()->CreateSession(env.get(), model.c_str(), opts.get(), &session_raw)));
  std::unique_ptr<OrtSession, Deleter<OrtSession, release_session>> session(session_raw);

  OrtMemoryInfo* mem_raw = nullptr;
  ASSERT_TRUE(ok(api()->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &mem_raw)));
  std::unique_ptr<OrtMemoryInfo, Deleter<OrtMemoryInfo, release_memory_info>> mem(mem_raw);

  const std::array<int64_t, 4> dims{1, 3, 64, 96};
  std::vector<float> input(1 * 3 * 64 * 96, 1.0f);  // a white image after normalisation
  OrtValue* in_raw = nullptr;
  ASSERT_TRUE(ok(api()->CreateTensorWithDataAsOrtValue(
      mem.get(), input.data(), input.size() * sizeof(float), dims.data(), dims.size(),
      ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &in_raw)));
  std::unique_ptr<OrtValue, Deleter<OrtValue, release_value>> in(in_raw);

  OrtAllocator* alloc = nullptr;
  ASSERT_TRUE(ok(api()->GetAllocatorWithDefaultOptions(&alloc)));
  char* in_name = nullptr;
  char* out_name = nullptr;
  ASSERT_TRUE(ok(api()->SessionGetInputName(session.get(), 0, alloc, &in_name)));
  ASSERT_TRUE(ok(api()->SessionGetOutputName(session.get(), 0, alloc, &out_name)));
  const std::string in_name_s = in_name, out_name_s = out_name;
  ASSERT_TRUE(ok(api()->AllocatorFree(alloc, in_name)));
  ASSERT_TRUE(ok(api()->AllocatorFree(alloc, out_name)));

  const char* in_names[] = {in_name_s.c_str()};
  const char* out_names[] = {out_name_s.c_str()};
  const OrtValue* inputs[] = {in.get()};
  OrtValue* out_raw = nullptr;
  ASSERT_TRUE(ok(api()->Run(session.get(), nullptr, in_names, inputs, 1, out_names, 1, &out_raw)));
  std::unique_ptr<OrtValue, Deleter<OrtValue, release_value>> out(out_raw);

  OrtTensorTypeAndShapeInfo* info_raw = nullptr;
  ASSERT_TRUE(ok(api()->GetTensorTypeAndShape(out.get(), &info_raw)));
  std::unique_ptr<OrtTensorTypeAndShapeInfo, Deleter<OrtTensorTypeAndShapeInfo, release_shape>>
      info(info_raw);
  size_t rank = 0;
  ASSERT_TRUE(ok(api()->GetDimensionsCount(info.get(), &rank)));
  ASSERT_EQ(rank, 4u);
  std::array<int64_t, 4> out_dims{};
  ASSERT_TRUE(ok(api()->GetDimensions(info.get(), out_dims.data(), rank)));
  EXPECT_EQ(out_dims, (std::array<int64_t, 4>{1, 1, 64, 96}));

  float* probs = nullptr;
  ASSERT_TRUE(ok(api()->GetTensorMutableData(out.get(), reinterpret_cast<void**>(&probs))));
  // A blank page holds no text: every probability stays far below the binarisation threshold.
  for (size_t i = 0; i < 64 * 96; ++i) ASSERT_LT(probs[i], 0.3f) << "at " << i;
}

}  // namespace
