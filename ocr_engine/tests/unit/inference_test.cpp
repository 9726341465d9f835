/*
 * Checks how ONNX models are loaded, held to an expected shape and run. Most tests write a tiny
 * generated graph into a folder of their own, load it with load_onnx_model and pass arrays to
 * run_model. Failures are compared by exact message and often by error kind and path, because
 * callers see these. Expectations given at load time are merged with the dimensions the model
 * declares, and the merged shape then governs later runs. The last tests cover the ONNX Runtime
 * environment the models live on.
 */
#include <gtest/gtest.h>
#include <onnxruntime_c_api.h>
#include <unistd.h>

#include <filesystem>
#include <glintocr/config.hpp>
#include <glintocr/inference.hpp>
#include <string>

#include "onnx_test_models.hpp"

// ONNX Runtime keeps one small allocation of its own past exit (it shows with a bare CreateEnv
// and ReleaseEnv too); the leak checker of the sanitizer build is told to ignore that library only.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }

namespace glintocr {
namespace {

using testing::identity_graph;
using testing::kOnnxFloat;
using testing::kOnnxInt64;
using testing::OnnxDim;
using testing::OnnxGraph;

// Accepts any extent in each of four dimensions, for tests where the output shape is not the
// point.
const std::vector<Dim> kAny4 = {kAnyDim, kAnyDim, kAnyDim, kAnyDim};
const InputShape kDetInput = {1, 3, kAnyDim, kAnyDim};
// Demands one channel, which an identity graph over kDynamic4 (three channels) cannot meet. The
// tests that pass it all expect loading to fail.
const std::vector<Dim> kDetOutput = {1, 1, kAnyDim, kAnyDim};
// Strings are symbolic dimensions the model leaves open; only the channel count 3 is fixed.
const std::vector<OnnxDim> kDynamic4 = {std::string("n"), std::int64_t{3}, std::string("h"),
                                        std::string("w")};

// Gives each test an empty folder for its model files and a default inference config.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Process id, suite and test name together keep test processes running side by side out of
    // each other's folders.
    dir_ = std::filesystem::temp_directory_path() /
           ("glintocr-runner-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" +
            info->name());
    // A crashed earlier run may have left a folder under the same process id, so clear it before
    // creating a new one.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes the graph and returns its path, which tests later compare with the path stored in the
  // error or the model.
  std::filesystem::path model(const std::string& name, const OnnxGraph& g) {
    auto p = dir_ / name;
    testing::write_model(p, g);
    return p;
  }

  std::filesystem::path dir_;
  InferenceConfig inference_;
};

TEST_F(RunnerTest, MissingFileAndFolderFailBeforeLoading) {
  auto missing = load_onnx_model(dir_ / "absent.onnx", inference_, kDetInput, kDetOutput);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "ONNX model file not found at " + (dir_ / "absent.onnx").string() +
                "; check the config model path or prepare the model cache");
  EXPECT_EQ(missing.error().asset_kind(), AssetErrorKind::NotFound);
  EXPECT_EQ(missing.error().path(), dir_ / "absent.onnx");
  // The missing file carries an underlying cause. The folder case below has none, since the path
  // exists and is merely of the wrong type.
  ASSERT_NE(missing.error().source(), nullptr);

  auto folder = load_onnx_model(dir_, inference_, kDetInput, kDetOutput);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().to_string(), "ONNX model path is not a file: " + dir_.string());
  EXPECT_EQ(folder.error().asset_kind(), AssetErrorKind::Io);
  EXPECT_EQ(folder.error().source(), nullptr);
}

TEST_F(RunnerTest, InvalidInferenceConfigFailsValidationUnchanged) {
  // The model is valid, so the config is the only thing that can fail, and its message must arrive
  // without any model path wrapped around it.
  auto path = model("id.onnx", identity_graph(kDynamic4, kDynamic4));
  InferenceConfig bad;
  bad.intra_threads = 0;
  auto r = load_onnx_model(path, bad, kDetInput, kDetOutput);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().category(), OcrErrorCategory::InvalidConfig);
  EXPECT_EQ(r.error().to_string(), "inference.intra_threads must be between 1 and 2147483647");
}

TEST_F(RunnerTest, GarbageFileIsInvalidData) {
  auto path = dir_ / "garbage.onnx";
  // The temporary stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before loading starts.
  std::ofstream(path) << "not a model";
  auto r = load_onnx_model(path, inference_, kDetInput, kDetOutput);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "failed to load ONNX model " + path.string());
  EXPECT_EQ(r.error().asset_kind(), AssetErrorKind::InvalidData);
  EXPECT_EQ(r.error().path(), path);
}

// One model and the contract it is loaded against, with the message the mismatch must produce.
struct ContractCase {
  const char* name;
  OnnxGraph graph;
  InputShape expected_input;
  std::vector<Dim> expected_output;
  std::string message_tail;  // after "incompatible ONNX model {path}: " unless `bare`
  bool bare = false;         // the message stands alone (no "incompatible" context)
};

TEST_F(RunnerTest, ShapeContractViolationsAreInvalidData) {
  const std::vector<OnnxDim> rank3 = {std::int64_t{1}, std::int64_t{3}, std::int64_t{48}};
  // The first five rows also have an output that kDetOutput would reject, so their expected
  // messages pin the order too: input count, type, rank and dimensions are reported before the
  // output. The last two rows have a matching input and reach the output checks.
  const std::vector<ContractCase> cases = {
      {"two_inputs",
       OnnxGraph{.nodes = {testing::op("Add", {"a", "b"}, {"y"})},
                 .inputs = {{"a", kOnnxFloat, kDynamic4}, {"b", kOnnxFloat, kDynamic4}},
                 .outputs = {{"y", kOnnxFloat, kDynamic4}}},
       kDetInput, kDetOutput, "OCR model {path} must have exactly one image input, got 2", true},
      {"int64_input", identity_graph(kDynamic4, kDynamic4, kOnnxInt64), kDetInput, kDetOutput,
       "ONNX input 'x' must be a float32 tensor, got tensor(int64)"},
      {"rank3_input", identity_graph(rank3, rank3), kDetInput, kDetOutput,
       "ONNX input 'x' must have rank 4, got 3"},
      {"zero_dim",
       identity_graph({std::int64_t{1}, std::int64_t{3}, std::int64_t{0}, std::int64_t{4}},
                      kDynamic4),
       kDetInput, kDetOutput, "ONNX input dimension 2 must not be zero"},
      {"fixed_mismatch",
       identity_graph({std::int64_t{1}, std::int64_t{1}, std::string("h"), std::string("w")},
                      kDynamic4),
       kDetInput, kDetOutput,
       "ONNX input dimension 1 must be 3, got 1; check the model, image shape, dictionary, or "
       "labels"},
      {"output_rank",
       identity_graph(kDynamic4, kDynamic4),
       {kAnyDim, 3, 48, kAnyDim},
       {kAnyDim, kAnyDim, 6627},
       "ONNX output 'y' must have rank 3, got 4"},
      {"output_classes",
       identity_graph(kDynamic4,
                      {std::string("n"), std::int64_t{3}, std::string("h"), std::string("w")}),
       kDetInput, kDetOutput,
       "ONNX output dimension 1 must be 1, got 3; check the model, image shape, dictionary, or "
       "labels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = model(std::string(c.name) + ".onnx", c.graph);
    auto r = load_onnx_model(path, inference_, c.expected_input, c.expected_output);
    ASSERT_FALSE(r);
    std::string tail = c.message_tail;
    // The path is known only once the model is written, so the table holds a six-character
    // placeholder that is replaced here.
    if (auto at = tail.find("{path}"); at != std::string::npos) tail.replace(at, 6, path.string());
    const std::string expected =
        c.bare ? tail : "incompatible ONNX model " + path.string() + ": " + tail;
    EXPECT_EQ(r.error().to_string(), expected);
    EXPECT_EQ(r.error().asset_kind(), AssetErrorKind::InvalidData);
    EXPECT_EQ(r.error().path(), path);
  }
}

TEST_F(RunnerTest, ModelWithoutOutputsIsRefused) {
  // An ONNX graph with no outputs: ONNX Runtime may refuse it itself; either way it must not load.
  OnnxGraph g{.nodes = {}, .inputs = {{"x", kOnnxFloat, kDynamic4}}, .outputs = {}};
  auto path = model("no_outputs.onnx", g);
  auto r = load_onnx_model(path, inference_, kDetInput, kDetOutput);
  ASSERT_FALSE(r);
  // The wording depends on who refuses the model, so only the presence of the path is checked.
  EXPECT_NE(r.error().to_string().find(path.string()), std::string::npos) << r.error();
}

TEST_F(RunnerTest, DynamicBatchResolvesToTheExpectationAndIsEnforced) {
  auto path = model("det_like.onnx", identity_graph(kDynamic4, kDynamic4));
  // The symbolic batch meets an expected 1 and becomes 1, while height and width meet kAnyDim and
  // stay open.
  auto m = load_onnx_model(path, inference_, kDetInput, kAny4);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->input_shape, (InputShape{1, 3, kAnyDim, kAnyDim}));
  EXPECT_EQ(m->output_shape,
            (std::vector<Dim>{kAnyDim, 3, kAnyDim, kAnyDim}));  // a declared extent is kept
  EXPECT_EQ(m->model_path, path);

  CancelHandle cancel;
  // The graph itself leaves the batch open and could take 2; the refusal comes from the 1 fixed at
  // load time.
  auto batch2 = FloatArray::zeros({2, 3, 4, 4});
  auto r = run_model(*m, batch2, cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "ONNX input dimension 0 must be 1, got 2");
  EXPECT_EQ(r.error().asset_kind(), AssetErrorKind::InvalidData);
  EXPECT_EQ(r.error().path(), path);
}

TEST_F(RunnerTest, RunCopiesTheFirstOutput) {
  auto path = model("id.onnx", identity_graph(kDynamic4, kDynamic4));
  auto m = load_onnx_model(path, inference_, {kAnyDim, 3, kAnyDim, kAnyDim}, kAny4);
  ASSERT_TRUE(m) << m.error();
  FloatArray in = FloatArray::zeros({2, 3, 1, 2});
  // Twelve distinct values from -5.5 to 5.5 show any reordering, and halves are exact in float, so
  // the arrays can be compared for equality.
  for (std::size_t i = 0; i < in.size(); ++i) in.data[i] = static_cast<float>(i) - 5.5f;
  CancelHandle cancel;
  auto out = run_model(*m, in, cancel);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->shape, in.shape);
  EXPECT_EQ(out->data, in.data);
  // A failed run leaves the model usable; a good run after it still works.
  EXPECT_FALSE(run_model(*m, FloatArray::zeros({1, 3, 2}), cancel));
  EXPECT_TRUE(run_model(*m, in, cancel));
}

TEST_F(RunnerTest, RunShapeChecks) {
  auto path = model("id.onnx", identity_graph(kDynamic4, kDynamic4));
  // The expected height 2 pins the model's symbolic height, which is what the third case runs into
  // with 5.
  auto m = load_onnx_model(path, inference_, {kAnyDim, 3, 2, kAnyDim}, kAny4);
  ASSERT_TRUE(m) << m.error();
  CancelHandle cancel;
  struct Case {
    std::vector<std::uint64_t> shape;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{1, 3, 48}, "ONNX input tensor must have rank 4, got [1, 3, 48]"},
      {{1, 3, 2, 0}, "ONNX input dimension 3 must be greater than zero"},
      {{1, 3, 5, 4}, "ONNX input dimension 2 must be 2, got 5"},
  };
  for (const auto& c : cases) {
    // No values are filled in: the shape is checked first, so the missing data goes unnoticed in
    // these cases.
    FloatArray a;
    a.shape = c.shape;
    auto r = run_model(*m, a, cancel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.message);
    EXPECT_EQ(r.error().path(), path);
  }
}

TEST_F(RunnerTest, TwoOutputsLoadAndOnlyTheFirstIsUsed) {
  // The second output is an int64 shape tensor: it is neither examined nor returned.
  OnnxGraph g{.nodes = {testing::op("Identity", {"x"}, {"y"}), testing::op("Shape", {"x"}, {"s"})},
              .inputs = {{"x", kOnnxFloat, kDynamic4}},
              .outputs = {{"y", kOnnxFloat, kDynamic4}, {"s", kOnnxInt64, {std::int64_t{4}}}}};
  auto path = model("two_outputs.onnx", g);
  // Only the first output is described. If the second were held to this contract, its int64 type
  // and rank 1 would fail the load.
  auto m = load_onnx_model(path, inference_, kDetInput, std::vector<Dim>{1, 3, kAnyDim, kAnyDim});
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->output_shape, (std::vector<Dim>{1, 3, kAnyDim, kAnyDim}));
  FloatArray in = FloatArray::zeros({1, 3, 1, 1});
  in.data = {1.0f, 2.0f, 3.0f};
  CancelHandle cancel;
  auto out = run_model(*m, in, cancel);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->data, in.data);
}

TEST_F(RunnerTest, OutputBatchMustMatchInputBatch) {
  // The output is a constant of five rows whatever the input batch is. Both batches are left open
  // at load time, so the model loads and the mismatch appears only in run_model.
  OnnxGraph g{.nodes = {testing::constant("y", {5, 2}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}),
                        testing::op("Identity", {"x"}, {"unused"})},
              .inputs = {{"x", kOnnxFloat, kDynamic4}},
              .outputs = {{"y", kOnnxFloat, {std::string("n"), std::int64_t{2}}}}};
  auto path = model("batch5.onnx", g);
  auto m = load_onnx_model(path, inference_, {kAnyDim, 3, kAnyDim, kAnyDim},
                           std::vector<Dim>{kAnyDim, 2});
  ASSERT_TRUE(m) << m.error();
  CancelHandle cancel;
  auto r = run_model(*m, FloatArray::zeros({6, 3, 2, 2}), cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "ONNX output batch size must match input batch size 6, got 5");
  EXPECT_EQ(r.error().asset_kind(), AssetErrorKind::InvalidData);
  // A batch of 5 agrees with the constant, and the same model still runs after the refused call.
  auto ok = run_model(*m, FloatArray::zeros({5, 3, 2, 2}), cancel);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->shape, (std::vector<std::uint64_t>{5, 2}));
  EXPECT_EQ(ok->data[9], 9.0f);
}

TEST_F(RunnerTest, CancelledHandleNeverReachesTheModel) {
  auto path = model("id.onnx", identity_graph(kDynamic4, kDynamic4));
  auto m = load_onnx_model(path, inference_, kDetInput, kAny4);
  ASSERT_TRUE(m) << m.error();
  CancelHandle cancel;
  // Cancelled before the first run, so the model has no earlier result that could matter.
  cancel.cancel();
  // Even a malformed input gets the cancellation error: the flag is read first.
  auto r = run_model(*m, FloatArray::zeros({7}), cancel);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_EQ(r.error().to_string(), "OCR operation was cancelled");
}

TEST_F(RunnerTest, InputValuesMustMatchTheShape) {
  auto path = model("id.onnx", identity_graph(kDynamic4, kDynamic4));
  auto m = load_onnx_model(path, inference_, {kAnyDim, 3, kAnyDim, kAnyDim}, kAny4);
  ASSERT_TRUE(m) << m.error();
  FloatArray short_input;
  // This shape satisfies the contract but needs 1 * 3 * 4 * 4 = 48 values, and only 10 are given.
  // The failure therefore comes from creating the tensor and is a runtime error, not an asset
  // error about the model file.
  short_input.shape = {1, 3, 4, 4};
  short_input.data.assign(10, 0.0f);
  auto r = run_model(*m, short_input, CancelHandle{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "failed to create ONNX input tensor");
  EXPECT_EQ(r.error().runtime_kind(), RuntimeErrorKind::Inference);
}

TEST_F(RunnerTest, ModelsLoadOnAnEnvironmentTheApplicationOwns) {
  // The process has one environment: creating another hands back the same one, counted.
  OrtEnv* raw = nullptr;
  const OrtApi* api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
  // CreateEnv returns a null status on success, so comparing with nullptr is the success check.
  ASSERT_EQ(api->CreateEnv(ORT_LOGGING_LEVEL_ERROR, "host-app", &raw), nullptr);
  {
    // kCaller leaves the release of the environment to this test. The inner scope destroys the
    // runtime handle and the model before ReleaseEnv runs below; a session must not outlive its
    // environment.
    OcrRuntime own = OcrRuntime::from_environment(raw, EnvOwnership::kCaller);
    auto path = model("id.onnx", identity_graph(kDynamic4, kDynamic4));
    auto m = load_onnx_model(path, inference_, kDetInput, kAny4, own);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->runtime.env(), raw);
    auto out = run_model(*m, FloatArray::zeros({1, 3, 2, 2}), CancelHandle{});
    EXPECT_TRUE(out) << out.error();
  }
  // Balances the CreateEnv above, giving back the one reference this test took.
  api->ReleaseEnv(raw);
}

TEST(SharedRuntime, HandsOutOneEnvironment) {
  auto a = shared_runtime();
  auto b = shared_runtime();
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  // Two null pointers would also compare equal, so the environment is first shown to exist.
  EXPECT_NE(a->env(), nullptr);
  EXPECT_EQ(a->env(), b->env());
}

}  // namespace
}  // namespace glintocr
