/*
 * Loads an ONNX model into an ONNX Runtime session and runs float32 tensors through it.
 * load_onnx_model checks the file and the settings, obtains a runtime, opens the session and
 * resolves the declared input and first output against the shapes the stage expects; the resulting
 * OnnxModel carries those resolved shapes. run_model then holds each call's actual shapes against
 * them before and after the run and copies the result out of ONNX Runtime's memory. Models loaded
 * without a runtime of their own share one process-wide environment, created under a mutex on
 * first use. Failures come back as OcrError values that keep the ONNX Runtime error as their
 * source.
 */
#include <cpu_provider_factory.h>
#include <fmt/format.h>

#include <cstring>
#include <glintocr/config.hpp>
#include <glintocr/inference.hpp>
#include <mutex>
#include <qel/core/log.hpp>
#include <system_error>

#include "ort_api.hpp"
#include "tensor_allocator.hpp"

namespace glintocr {

using detail::ort_api;
using detail::OrtPtr;
using detail::take_status;

namespace {

// Used both to look up the level in ort_threshold and to write in forward_ort_log. The two must
// name the same target, or ONNX Runtime would filter by one level and the logger by another.
constexpr std::string_view kLogTarget = "glintocr::runner";

// Info goes to debug and verbose to trace, one step below their names, so no ONNX Runtime message
// arrives at spdlog's info level. ort_threshold is the inverse of this mapping, and the two have
// to change together.
spdlog::level::level_enum to_spdlog(OrtLoggingLevel severity) {
  switch (severity) {
    case ORT_LOGGING_LEVEL_VERBOSE:
      return spdlog::level::trace;
    case ORT_LOGGING_LEVEL_INFO:
      return spdlog::level::debug;
    case ORT_LOGGING_LEVEL_WARNING:
      return spdlog::level::warn;
    case ORT_LOGGING_LEVEL_ERROR:
      return spdlog::level::err;
    case ORT_LOGGING_LEVEL_FATAL:
      return spdlog::level::critical;
  }
  // Reached only for a severity outside the known enumerators, which a C library can still pass;
  // it is logged as an error rather than dropped.
  return spdlog::level::err;
}

// The lowest ONNX Runtime severity the facade would let through, so that ONNX Runtime does not
// format messages that are dropped anyway.
OrtLoggingLevel ort_threshold() {
  // With the facade at info, an ONNX Runtime info message would be forwarded as debug and dropped,
  // so the threshold is already WARNING, the same as for warn. The level is read once, when the
  // shared environment is created; a later change of the log level does not reach ONNX Runtime's
  // own filter.
  switch (qel::log::level_for(kLogTarget)) {
    case spdlog::level::trace:
      return ORT_LOGGING_LEVEL_VERBOSE;
    case spdlog::level::debug:
      return ORT_LOGGING_LEVEL_INFO;
    case spdlog::level::info:
    case spdlog::level::warn:
      return ORT_LOGGING_LEVEL_WARNING;
    case spdlog::level::err:
      return ORT_LOGGING_LEVEL_ERROR;
    // Covers critical and off. ONNX Runtime has no severity above fatal, so with logging off fatal
    // messages are still formatted and it is the facade that discards them.
    default:
      return ORT_LOGGING_LEVEL_FATAL;
  }
}

// ONNX Runtime calls this through a C function pointer, possibly from its worker threads, so no
// exception may leave it. Null strings are replaced before formatting because fmt throws on a null
// C string, and the message would then be lost in the catch block.
void ORT_API_CALL forward_ort_log(void* /*param*/, OrtLoggingLevel severity, const char* category,
                                  const char* /*logid*/, const char* code_location,
                                  const char* message) noexcept {
  try {
    qel::log::target(kLogTarget)
        ->log(to_spdlog(severity), "onnxruntime [{}] {}: {}", category ? category : "",
              code_location ? code_location : "", message ? message : "");
  } catch (...) {
    // Logging must never take the inference down with it.
  }
}

// The process's shared runtime and the mutex that guards it. The optional stays empty until
// shared_runtime has succeeded once, so a failed attempt leaves nothing behind and the next call
// tries again.
struct RuntimeSlot {
  std::mutex lock;
  std::optional<OcrRuntime> runtime;
};

// A function-local static is built on first use, and the language makes that thread-safe. Code
// that runs during another file's static initialization can therefore call shared_runtime without
// depending on initialization order.
RuntimeSlot& runtime_slot() {
  static RuntimeSlot slot;
  return slot;
}

// Gives every failing step of shared_runtime the same message, which tells the application how to
// hand in an environment it already owns; the step that failed can be told only from the attached
// source.
OcrError env_failure(OrtApiError source) {
  return OcrError::runtime(
             RuntimeErrorKind::Initialization,
             "failed to initialize ONNX Runtime; an application that already owns an ONNX Runtime "
             "environment should wrap it with OcrRuntime::from_environment and build the pipeline "
             "with new_with_runtime")
      .with_source(std::move(source));
}

OcrError invalid_data(std::string message, const std::filesystem::path& path) {
  return OcrError::asset(AssetErrorKind::InvalidData, std::move(message), path);
}

// Gives element types a readable name for error messages, in resolve_outlet for declared types and
// in run_model for actual ones. A type not listed here is printed by its number instead of
// failing.
std::string element_type_name(ONNXTensorElementDataType t) {
  switch (t) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED:
      return "tensor(undefined)";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT:
      return "tensor(float)";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8:
      return "tensor(uint8)";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8:
      return "tensor(int8)";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16:
      return "tensor(uint16)";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16:
      return "tensor(int16)";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32:
      return "tensor(int32)";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64:
      return "tensor(int64)";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING:
      return "tensor(string)";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL:
      return "tensor(bool)";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16:
      return "tensor(float16)";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE:
      return "tensor(double)";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32:
      return "tensor(uint32)";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64:
      return "tensor(uint64)";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16:
      return "tensor(bfloat16)";
    default:
      return fmt::format("tensor(element type {})", static_cast<int>(t));
  }
}

// Names the value kinds that are not tensors. ONNX_TYPE_TENSOR has no case because resolve_outlet
// asks for this name only after finding that the outlet is not a tensor.
std::string onnx_type_name(ONNXType t) {
  switch (t) {
    case ONNX_TYPE_SEQUENCE:
      return "sequence";
    case ONNX_TYPE_MAP:
      return "map";
    case ONNX_TYPE_OPAQUE:
      return "opaque";
    case ONNX_TYPE_SPARSETENSOR:
      return "sparse tensor";
    case ONNX_TYPE_OPTIONAL:
      return "optional";
    case ONNX_TYPE_UNKNOWN:
      return "unknown";
    default:
      return fmt::format("value type {}", static_cast<int>(t));
  }
}

// Formats extents for error messages: 1, 3 and 48 become "[1, 3, 48]", and a scalar's empty list
// becomes "[]".
std::string dims_text(std::span<const std::uint64_t> dims) {
  std::string out = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(dims[i]);
  }
  return out + "]";
}

// Declared description of one session input or output.
struct Outlet {
  // The defaults describe an outlet whose type is not known yet. element_type and dims are filled
  // in only for tensors, so is_tensor has to be tested before either is used.
  std::string name;
  bool is_tensor = false;
  ONNXType value_type = ONNX_TYPE_UNKNOWN;
  ONNXTensorElementDataType element_type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<int64_t> dims;
};

enum class OutletSide { kInput, kOutput };

// Reads one outlet's name, kind, element type and extents without judging them; resolve_outlet
// does the judging. The index must be below the session's input or output count, which read_input
// and read_outputs check first.
std::expected<Outlet, OcrError> describe_outlet(OrtSession* session, OutletSide side,
                                                std::size_t index,
                                                const std::filesystem::path& path) {
  const OrtApi* api = ort_api();
  auto fail = [&](std::string what, OrtApiError src) {
    // The text is formatted from src.message before src is moved into with_source: since C++17 the
    // object of a member call is evaluated before the call's arguments. Pulling the move out ahead
    // of the format call would empty the message.
    return std::unexpected(OcrError::runtime(RuntimeErrorKind::Session,
                                             fmt::format("failed to read ONNX model {} {}: {}",
                                                         path.string(), what, src.message))
                               .with_source(std::move(src)));
  };
  // This is ONNX Runtime's own default allocator, shared across the process. It is borrowed here
  // and must not be released; only the name allocated from it has to be given back.
  OrtAllocator* alloc = nullptr;
  if (auto e = take_status(api->GetAllocatorWithDefaultOptions(&alloc)))
    return fail("allocator", std::move(*e));

  Outlet out;
  char* name = nullptr;
  OrtStatus* st = side == OutletSide::kInput
                      ? api->SessionGetInputName(session, index, alloc, &name)
                      : api->SessionGetOutputName(session, index, alloc, &name);
  if (auto e = take_status(st)) return fail("outlet name", std::move(*e));
  // The name is copied before the allocator takes its buffer back on the next line. A null name
  // becomes an empty string, since building a std::string from null is undefined.
  out.name = name != nullptr ? name : "";
  (void)take_status(api->AllocatorFree(alloc, name));

  OrtTypeInfo* info_raw = nullptr;
  st = side == OutletSide::kInput ? api->SessionGetInputTypeInfo(session, index, &info_raw)
                                  : api->SessionGetOutputTypeInfo(session, index, &info_raw);
  if (auto e = take_status(st)) return fail("type information", std::move(*e));
  OrtPtr<OrtTypeInfo> info(info_raw);
  if (auto e = take_status(api->GetOnnxTypeFromTypeInfo(info.get(), &out.value_type))) {
    return fail("value type", std::move(*e));
  }
  // A sequence, map or other non-tensor is returned as it is, not as an error. resolve_outlet then
  // refuses it with a message that names both the outlet and its kind, and the tensor queries
  // below are not made on it.
  if (out.value_type != ONNX_TYPE_TENSOR) return out;
  out.is_tensor = true;

  const OrtTensorTypeAndShapeInfo* tinfo = nullptr;  // owned by `info`
  if (auto e = take_status(api->CastTypeInfoToTensorInfo(info.get(), &tinfo)))
    return fail("tensor type", std::move(*e));
  if (auto e = take_status(api->GetTensorElementType(tinfo, &out.element_type))) {
    return fail("element type", std::move(*e));
  }
  // The API needs the rank before the extents, so the vector is sized between the two calls.
  // Extents the model leaves open arrive as negative numbers and are kept that way for
  // resolve_outlet; a scalar has rank 0 and leaves dims empty.
  std::size_t rank = 0;
  if (auto e = take_status(api->GetDimensionsCount(tinfo, &rank)))
    return fail("rank", std::move(*e));
  out.dims.resize(rank);
  if (auto e = take_status(api->GetDimensions(tinfo, out.dims.data(), rank)))
    return fail("dimensions", std::move(*e));
  return out;
}

// Resolves a declared outlet against a stage's expectation; the error message is the bare check
// failure, the caller adds the context.
std::expected<std::vector<Dim>, std::string> resolve_outlet(const Outlet& outlet,
                                                            std::string_view kind,
                                                            std::span<const Dim> expected) {
  // Only float32 is accepted, since run_model builds its input as a FLOAT tensor and reads the
  // output through a float pointer.
  if (!outlet.is_tensor || outlet.element_type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    const std::string type = outlet.is_tensor ? element_type_name(outlet.element_type)
                                              : onnx_type_name(outlet.value_type);
    return std::unexpected(
        fmt::format("ONNX {} '{}' must be a float32 tensor, got {}", kind, outlet.name, type));
  }
  // Ranks must be equal before the loop below, which indexes outlet.dims with positions taken from
  // expected.
  if (outlet.dims.size() != expected.size()) {
    return std::unexpected(fmt::format("ONNX {} '{}' must have rank {}, got {}", kind, outlet.name,
                                       expected.size(), outlet.dims.size()));
  }
  // Each position takes whichever side fixes it. A model extent of -1 against an expected 48 gives
  // 48, a model extent of 48 against an open expectation gives 48, and 32 against 48 is an error.
  // If both sides are open the result stays unset, and run_model accepts any positive extent
  // there.
  std::vector<Dim> resolved(expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const int64_t d = outlet.dims[i];
    if (d == 0)
      return std::unexpected(fmt::format("ONNX {} dimension {} must not be zero", kind, i));
    if (d < 0) {
      resolved[i] = expected[i];
    } else if (!expected[i] || *expected[i] == static_cast<std::uint64_t>(d)) {
      resolved[i] = static_cast<std::uint64_t>(d);
    } else {
      return std::unexpected(
          fmt::format("ONNX {} dimension {} must be {}, got {}; check the model, image shape, "
                      "dictionary, or labels",
                      kind, i, *expected[i], d));
    }
  }
  return resolved;
}

// A run's actual tensor shape against a resolved shape.
std::expected<void, std::string> check_run_shape(std::span<const std::uint64_t> actual,
                                                 std::span<const Dim> resolved,
                                                 std::string_view kind) {
  // Unset entries in resolved match any extent except zero. Against {unset, 3, 48, 192}, a run of
  // {6, 3, 48, 192} passes, {6, 3, 48, 200} fails at dimension 3 and {0, 3, 48, 192} fails at
  // dimension 0.
  if (actual.size() != resolved.size()) {
    return std::unexpected(fmt::format("ONNX {} tensor must have rank {}, got {}", kind,
                                       resolved.size(), dims_text(actual)));
  }
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (actual[i] == 0)
      return std::unexpected(
          fmt::format("ONNX {} dimension {} must be greater than zero", kind, i));
    if (resolved[i] && *resolved[i] != actual[i]) {
      return std::unexpected(
          fmt::format("ONNX {} dimension {} must be {}, got {}", kind, i, *resolved[i], actual[i]));
    }
  }
  return {};
}

// ---- the steps of load_onnx_model, in order ----

// The model path names an existing regular file.
std::expected<void, OcrError> check_model_file(const std::filesystem::path& model_path) {
  const std::string path_text = model_path.string();
  std::error_code ec;
  // The error_code overload keeps file system errors from being thrown. It also follows symbolic
  // links, so a link to a regular file passes the type check below while a link to a directory
  // does not.
  const auto status = std::filesystem::status(model_path, ec);
  if (ec || status.type() == std::filesystem::file_type::not_found) {
    // An absent file can be reported through the status alone. Filling in the code here means both
    // returns below have a real error to attach, and an absent file takes the NotFound branch
    // whichever way it was reported.
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    if (ec == std::errc::no_such_file_or_directory) {
      return std::unexpected(
          OcrError::asset(
              AssetErrorKind::NotFound,
              fmt::format(
                  "ONNX model file not found at {}; check the config model path or prepare the "
                  "model cache",
                  path_text),
              model_path)
              .with_source(ec));
    }
    return std::unexpected(
        OcrError::asset(AssetErrorKind::Io,
                        fmt::format("failed to inspect ONNX model {}", path_text), model_path)
            .with_source(ec));
  }
  if (status.type() != std::filesystem::file_type::regular) {
    return std::unexpected(
        OcrError::asset(AssetErrorKind::Io,
                        fmt::format("ONNX model path is not a file: {}", path_text), model_path));
  }
  return {};
}

// The caller's runtime, or else the process's shared one.
std::expected<OcrRuntime, OcrError> runtime_or_shared(std::optional<OcrRuntime> runtime) {
  // A runtime given by the caller is used as it is, and the shared environment is then not created
  // at all. That matters to an application that already has an ONNX Runtime environment of its
  // own.
  if (runtime) return std::move(*runtime);
  return shared_runtime();
}

// Used for failures while setting options and while counting or naming the session's outlets.
// Errors about the model file itself are reported by open_session or as invalid data.
OcrError session_failure(OrtApiError source) {
  return OcrError::runtime(RuntimeErrorKind::Session, "failed to configure ONNX session")
      .with_source(std::move(source));
}

// Session options from the inference settings. The memory pattern needs every input extent fixed.
std::expected<OrtPtr<OrtSessionOptions>, OcrError> session_options(const InferenceConfig& inference,
                                                                   const InputShape& expected_input,
                                                                   const OcrRuntime& runtime) {
  const OrtApi* api = ort_api();
  OrtSessionOptions* opts_raw = nullptr;
  if (auto e = take_status(api->CreateSessionOptions(&opts_raw)))
    return std::unexpected(session_failure(std::move(*e)));
  // Ownership is taken at once, so each early return below frees the options.
  OrtPtr<OrtSessionOptions> opts(opts_raw);
  // Level 3 is ORT_ENABLE_LAYOUT: basic, extended and layout passes. The header we build against
  // has no name for it; the library accepts the number.
  if (auto e = take_status(api->SetSessionGraphOptimizationLevel(
          opts.get(), static_cast<GraphOptimizationLevel>(3)))) {
    return std::unexpected(session_failure(std::move(*e)));
  }
  if (auto e = take_status(
          api->SetIntraOpNumThreads(opts.get(), static_cast<int>(inference.intra_threads)))) {
    return std::unexpected(session_failure(std::move(*e)));
  }
  if (auto e = take_status(
          api->SetInterOpNumThreads(opts.get(), static_cast<int>(inference.inter_threads)))) {
    return std::unexpected(session_failure(std::move(*e)));
  }
  if (auto e = take_status(api->SetSessionExecutionMode(
          opts.get(), inference.parallel_execution == ExecutionMode::parallel ? ORT_PARALLEL
                                                                              : ORT_SEQUENTIAL))) {
    return std::unexpected(session_failure(std::move(*e)));
  }
  // A memory pattern is planned once and reused by later runs, which pays off only when shapes
  // repeat. One open extent, such as an unset batch size in {unset, 3, 48, 192}, is enough to turn
  // it off.
  bool all_fixed = true;
  for (const Dim& d : expected_input) all_fixed = all_fixed && d.has_value();
  const bool mem_pattern = all_fixed && inference.execution_provider == ExecutionProvider::cpu;
  if (auto e = take_status(mem_pattern ? api->EnableMemPattern(opts.get())
                                       : api->DisableMemPattern(opts.get()))) {
    return std::unexpected(session_failure(std::move(*e)));
  }
  // The session keeps a CPU arena of its own unless told otherwise; the provider's flag alone
  // leaves it on, and with it the largest image's memory for the rest of the process.
  if (auto e = take_status(inference.cpu_mem_arena ? api->EnableCpuMemArena(opts.get())
                                                   : api->DisableCpuMemArena(opts.get()))) {
    return std::unexpected(session_failure(std::move(*e)));
  }
  if (auto e = take_status(OrtSessionOptionsAppendExecutionProvider_CPU(
          opts.get(), inference.cpu_mem_arena ? 1 : 0))) {
    // Only a warning, because ONNX Runtime adds its CPU provider to a session by itself when none
    // was registered, so the session can still be created.
    qel::log::target(kLogTarget)->warn("CPU execution provider not registered: {}", e->message);
  }
  // Without an arena the session's own allocator takes fresh pages for every tensor of every run.
  if (runtime.lends_tensor_allocator() && !inference.cpu_mem_arena) {
    if (auto e = take_status(
            api->AddSessionConfigEntry(opts.get(), "session.use_env_allocators", "1"))) {
      return std::unexpected(session_failure(std::move(*e)));
    }
  }
  return opts;
}

// Loads the model file into a session; ONNX Runtime's verdict on the file decides the error kind.
std::expected<OrtSessionPtr, OcrError> open_session(const OcrRuntime& runtime,
                                                    const std::filesystem::path& model_path,
                                                    const OrtPtr<OrtSessionOptions>& options) {
  // Receives the session only on success; on failure there is nothing to release. The options may
  // be freed once the session exists, because ONNX Runtime copies what it needs from them.
  OrtSession* session_raw = nullptr;
  if (auto e = take_status(ort_api()->CreateSession(runtime.env(), model_path.c_str(),
                                                    options.get(), &session_raw))) {
    std::string msg = fmt::format("failed to load ONNX model {}", model_path.string());
    // Codes that speak about the file's content become InvalidData and codes about its absence
    // become NotFound. The second is still possible after check_model_file, since the file can
    // vanish between the two steps. Anything else counts as a session failure and does not blame
    // the model file.
    switch (e->code) {
      case ORT_INVALID_ARGUMENT:
      case ORT_INVALID_PROTOBUF:
      case ORT_INVALID_GRAPH:
        return std::unexpected(
            OcrError::asset(AssetErrorKind::InvalidData, std::move(msg), model_path)
                .with_source(std::move(*e)));
      case ORT_NO_SUCHFILE:
      case ORT_NO_MODEL:
        return std::unexpected(OcrError::asset(AssetErrorKind::NotFound, std::move(msg), model_path)
                                   .with_source(std::move(*e)));
      default:
        return std::unexpected(OcrError::runtime(RuntimeErrorKind::Session, std::move(msg))
                                   .with_source(std::move(*e)));
    }
  }
  return OrtSessionPtr(session_raw);
}

// For a model that loads properly but does not fit the stage: the bare check failure from
// resolve_outlet is the error, and the context names the model file.
OcrError incompatible_model(std::string message, const std::filesystem::path& model_path) {
  return invalid_data(std::move(message), model_path)
      .with_context(fmt::format("incompatible ONNX model {}", model_path.string()));
}

struct ModelInput {
  std::string name;
  std::vector<Dim> shape;
};

// The one image input, resolved against the expected input shape.
std::expected<ModelInput, OcrError> read_input(OrtSession* session,
                                               const std::filesystem::path& model_path,
                                               const InputShape& expected_input) {
  std::size_t n_inputs = 0;
  if (auto e = take_status(ort_api()->SessionGetInputCount(session, &n_inputs))) {
    return std::unexpected(session_failure(std::move(*e)));
  }
  // run_model passes exactly one name and one value to Run, so a model that needs more inputs
  // could not be run.
  if (n_inputs != 1) {
    return std::unexpected(
        invalid_data(fmt::format("OCR model {} must have exactly one image input, got {}",
                                 model_path.string(), n_inputs),
                     model_path));
  }
  auto input = describe_outlet(session, OutletSide::kInput, 0, model_path);
  if (!input) return std::unexpected(std::move(input.error()));
  auto shape = resolve_outlet(*input, "input", expected_input);
  if (!shape) return std::unexpected(incompatible_model(std::move(shape.error()), model_path));
  return ModelInput{.name = std::move(input->name), .shape = std::move(*shape)};
}

// The order of names is the session's output order, with the checked output first. Only that one
// has a shape here; the others are known by name alone.
struct ModelOutputs {
  std::vector<std::string> names;  // every output: all are requested at run time
  std::vector<Dim> first_shape;
};

// The outputs' names and the first output resolved against the expected output shape.
std::expected<ModelOutputs, OcrError> read_outputs(OrtSession* session,
                                                   const std::filesystem::path& model_path,
                                                   std::span<const Dim> expected_output) {
  const OrtApi* api = ort_api();
  std::size_t n_outputs = 0;
  if (auto e = take_status(api->SessionGetOutputCount(session, &n_outputs))) {
    return std::unexpected(session_failure(std::move(*e)));
  }
  if (n_outputs == 0) {
    return std::unexpected(
        invalid_data(fmt::format("ONNX model {} has no outputs", model_path.string()), model_path));
  }
  auto first = describe_outlet(session, OutletSide::kOutput, 0, model_path);
  if (!first) return std::unexpected(std::move(first.error()));
  auto shape = resolve_outlet(*first, "output", expected_output);
  if (!shape) return std::unexpected(incompatible_model(std::move(shape.error()), model_path));

  ModelOutputs out{.names = {std::move(first->name)}, .first_shape = std::move(*shape)};
  // Starts at 1 because describe_outlet has already supplied the name of output 0. The remaining
  // outputs need only their names for Run, so their types and shapes are not examined.
  for (std::size_t i = 1; i < n_outputs; ++i) {
    OrtAllocator* alloc = nullptr;
    char* name = nullptr;
    if (auto e = take_status(api->GetAllocatorWithDefaultOptions(&alloc))) {
      return std::unexpected(session_failure(std::move(*e)));
    }
    if (auto e = take_status(api->SessionGetOutputName(session, i, alloc, &name))) {
      return std::unexpected(session_failure(std::move(*e)));
    }
    out.names.emplace_back(name != nullptr ? name : "");
    (void)take_status(api->AllocatorFree(alloc, name));
  }
  return out;
}

}  // namespace

void OrtSessionDeleter::operator()(OrtSession* session) const noexcept {
  // unique_ptr skips the deleter for null by itself, but the deleter can also be called directly,
  // so it tests for null too.
  if (session != nullptr) ort_api()->ReleaseSession(session);
}

// With kRuntime the environment is released when the last copy of the runtime goes, including the
// copies held by loaded models. Otherwise the deleter does nothing, and the caller must keep the
// environment alive until those copies are gone.
OcrRuntime OcrRuntime::from_environment(OrtEnv* env, EnvOwnership ownership) {
  if (ownership == EnvOwnership::kRuntime)
    return OcrRuntime(std::shared_ptr<OrtEnv>(env, detail::OrtReleaser<OrtEnv>{}));
  return OcrRuntime(std::shared_ptr<OrtEnv>(env, [](OrtEnv*) noexcept {}));
}

std::expected<OcrRuntime, OcrError> shared_runtime() {
  RuntimeSlot& slot = runtime_slot();
  // Held through the whole creation, so two threads that arrive first together cannot build two
  // environments. The second waits and then gets a copy of the first one's runtime.
  std::lock_guard guard(slot.lock);
  if (slot.runtime) return *slot.runtime;

  const OrtApi* api = ort_api();
  if (api == nullptr) return std::unexpected(env_failure(detail::api_unavailable()));
  // Built up in locals and put into the slot only when every required step has passed. An error
  // return before that releases the environment through OrtPtr and leaves the slot empty.
  OrtEnv* raw = nullptr;
  if (auto e = take_status(api->CreateEnvWithCustomLogger(forward_ort_log, nullptr, ort_threshold(),
                                                          "glintocr", &raw))) {
    return std::unexpected(env_failure(std::move(*e)));
  }
  OrtPtr<OrtEnv> env(raw);
  if (auto e = take_status(api->DisableTelemetryEvents(env.get())))
    return std::unexpected(env_failure(std::move(*e)));
  // Sessions fall back to ONNX Runtime's own allocator when the library will not take ours.
  bool lends = true;
  if (auto e = take_status(api->RegisterAllocator(env.get(), detail::tensor_allocator()))) {
    qel::log::target(kLogTarget)->warn("tensor allocator not registered: {}", e->message);
    // Remembered in the runtime, where session_options reads it through lends_tensor_allocator.
    // Asking for environment allocators when none was registered would leave sessions without the
    // one they were told to use.
    lends = false;
  }
  // Release hands the raw environment from the OrtPtr to the shared_ptr, so exactly one of them
  // frees it. The copy kept in the static slot holds the environment until the process ends, even
  // when no model is loaded.
  slot.runtime =
      OcrRuntime(std::shared_ptr<OrtEnv>(env.release(), detail::OrtReleaser<OrtEnv>{}), lends);
  return *slot.runtime;
}

std::size_t release_tensor_memory() noexcept { return detail::release_kept_blocks(); }

// The order runs from cheap to costly: the file and the settings are checked before any
// environment or session is created. The settings also have to be validated before session_options
// casts the thread counts to int.
std::expected<OnnxModel, OcrError> load_onnx_model(const std::filesystem::path& model_path,
                                                   const InferenceConfig& inference,
                                                   const InputShape& expected_input,
                                                   std::span<const Dim> expected_output,
                                                   std::optional<OcrRuntime> runtime) {
  if (auto file = check_model_file(model_path); !file)
    return std::unexpected(std::move(file.error()));
  if (auto v = validate_inference_config(inference); !v)
    return std::unexpected(std::move(v.error()));

  auto env = runtime_or_shared(std::move(runtime));
  if (!env) return std::unexpected(std::move(env.error()));
  auto options = session_options(inference, expected_input, *env);
  if (!options) return std::unexpected(std::move(options.error()));
  auto session = open_session(*env, model_path, *options);
  if (!session) return std::unexpected(std::move(session.error()));

  // The session is queried through its raw pointer while the local still owns it. If the input or
  // an output does not fit, returning from here releases the session.
  auto input = read_input(session->get(), model_path, expected_input);
  if (!input) return std::unexpected(std::move(input.error()));
  auto outputs = read_outputs(session->get(), model_path, expected_output);
  if (!outputs) return std::unexpected(std::move(outputs.error()));

  // Designated initializers follow declaration order, so runtime is declared before session.
  // Members are destroyed in reverse, which releases the session before this model's hold on the
  // environment it was created in; swapping the two members would break that.
  OnnxModel model{
      .runtime = std::move(*env),
      .session = std::move(*session),
      .input_shape = {},
      .output_shape = std::move(outputs->first_shape),
      .model_path = model_path,
      .input_name = std::move(input->name),
      .output_names = std::move(outputs->names),
      .shrink_arena = inference.cpu_mem_arena,
  };
  // resolve_outlet sizes its result from expected_input, so there is one resolved extent for each
  // expected one.
  std::copy(input->shape.begin(), input->shape.end(), model.input_shape.begin());
  return model;
}

// Runs one batch and returns a copy of the first output. Cancellation is looked at on entry, after
// a failed run, before the output is copied and just before returning, so a cancelled call gives
// the cancelled error even when the inference itself finished.
std::expected<FloatArray, OcrError> run_model(const OnnxModel& model, const FloatArray& input,
                                              const CancelHandle& cancel) {
  if (cancel.is_cancelled()) return std::unexpected(OcrError::cancelled());
  if (auto c = check_run_shape(input.shape, model.input_shape, "input"); !c) {
    return std::unexpected(invalid_data(std::move(c.error()), model.model_path));
  }
  // The tensor is made over the caller's memory: it must hold exactly what the shape says.
  const auto count = FloatArray::element_count(input.shape);
  // The element count is empty when the shape has no usable product. Without this comparison ONNX
  // Runtime would take the shape at its word and could read past the end of the caller's vector.
  if (!count || *count != input.data.size()) {
    return std::unexpected(
        OcrError::runtime(RuntimeErrorKind::Inference, "failed to create ONNX input tensor")
            .with_source(ArrayShapeError{
                fmt::format("{} values for shape {}", input.data.size(), dims_text(input.shape))}));
  }

  // Supplies the run options passed to Run below and ties them to the cancel handle. It has to
  // stay alive until Run has returned.
  auto registration = register_run_options(cancel);
  if (!registration) return std::unexpected(std::move(registration.error()));

  const OrtApi* api = ort_api();
  auto inference_failure = [](std::string msg, OrtApiError src) {
    return std::unexpected(
        OcrError::runtime(RuntimeErrorKind::Inference, std::move(msg)).with_source(std::move(src)));
  };
  // Asks ONNX Runtime to hand unused arena memory of CPU device 0 back after this run, so that one
  // large image does not set the memory use from then on. A failure costs memory but not
  // correctness, hence only a warning.
  if (model.shrink_arena) {
    if (auto e = take_status(api->AddRunConfigEntry(
            registration->run_options(), "memory.enable_memory_arena_shrinkage", "cpu:0"))) {
      qel::log::target(kLogTarget)->warn("arena shrinkage not set: {}", e->message);
    }
  }

  OrtMemoryInfo* mem_raw = nullptr;
  if (auto e =
          take_status(api->CreateCpuMemoryInfo(OrtDeviceAllocator, OrtMemTypeDefault, &mem_raw))) {
    return inference_failure("failed to create ONNX input tensor", std::move(*e));
  }
  OrtPtr<OrtMemoryInfo> mem(mem_raw);
  std::vector<int64_t> dims(input.shape.begin(), input.shape.end());
  OrtValue* in_raw = nullptr;
  // ONNX Runtime only reads an input tensor; the cast is what its signature asks for.
  if (auto e = take_status(api->CreateTensorWithDataAsOrtValue(
          mem.get(), const_cast<float*>(input.data.data()), input.data.size() * sizeof(float),
          dims.data(), dims.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &in_raw))) {
    return inference_failure("failed to create ONNX input tensor", std::move(*e));
  }
  OrtPtr<OrtValue> in_value(in_raw);

  const char* in_names[] = {model.input_name.c_str()};
  const OrtValue* in_values[] = {in_value.get()};
  std::vector<const char*> out_names;
  out_names.reserve(model.output_names.size());
  // These pointers borrow the strings inside the model, which the caller keeps alive during the
  // call. Copying the names into temporaries would leave the pointers dangling.
  for (const auto& n : model.output_names) out_names.push_back(n.c_str());
  // Null entries tell ONNX Runtime to allocate the outputs itself. Each one it fills in becomes
  // ours to release.
  std::vector<OrtValue*> out_raw(out_names.size(), nullptr);

  OrtStatus* run_status =
      api->Run(model.session.get(), registration->run_options(), in_names, in_values, 1,
               out_names.data(), out_names.size(), out_raw.data());
  // Every returned value gets an owner before the status is examined, so nothing leaks when Run
  // fails after filling some slots.
  std::vector<OrtPtr<OrtValue>> outputs;
  outputs.reserve(out_raw.size());
  for (OrtValue* v : out_raw) outputs.emplace_back(v);
  if (auto e = take_status(run_status)) {
    // A run stopped by cancellation comes back as an ordinary ONNX Runtime error. Looking at the
    // handle first keeps it from being reported as an inference failure.
    if (cancel.is_cancelled()) return std::unexpected(OcrError::cancelled());
    return inference_failure("ONNX inference failed", std::move(*e));
  }

  OrtValue* first = nullptr;
  for (auto& v : outputs) {
    if (v) {
      first = v.get();
      break;
    }
  }
  if (first == nullptr)
    return std::unexpected(invalid_data("ONNX model returned no outputs", model.model_path));

  auto not_float = [&](OrtApiError src) {
    return std::unexpected(
        invalid_data("ONNX model output must be a float32 tensor", model.model_path)
            .with_source(std::move(src)));
  };
  // The check at load time saw only what the model declares. The actual value is examined again
  // before its memory is read as floats, and not_float gives the steps of this examination one
  // common message.
  int is_tensor = 0;
  if (auto e = take_status(api->IsTensor(first, &is_tensor))) return not_float(std::move(*e));
  if (is_tensor == 0)
    return not_float(OrtApiError{ORT_INVALID_ARGUMENT, "output value is not a tensor"});
  OrtTensorTypeAndShapeInfo* info_raw = nullptr;
  if (auto e = take_status(api->GetTensorTypeAndShape(first, &info_raw)))
    return not_float(std::move(*e));
  OrtPtr<OrtTensorTypeAndShapeInfo> info(info_raw);
  ONNXTensorElementDataType elem = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  if (auto e = take_status(api->GetTensorElementType(info.get(), &elem)))
    return not_float(std::move(*e));
  if (elem != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
    return not_float(
        OrtApiError{ORT_INVALID_ARGUMENT, "output element type is " + element_type_name(elem)});
  }
  std::size_t rank = 0;
  if (auto e = take_status(api->GetDimensionsCount(info.get(), &rank)))
    return not_float(std::move(*e));
  std::vector<int64_t> out_dims(rank);
  if (auto e = take_status(api->GetDimensions(info.get(), out_dims.data(), rank)))
    return not_float(std::move(*e));
  std::vector<std::uint64_t> shape;
  shape.reserve(rank);
  // A negative extent becomes 0, which check_run_shape then refuses; cast directly, -1 would turn
  // into a huge unsigned number.
  for (int64_t d : out_dims) shape.push_back(d < 0 ? 0 : static_cast<std::uint64_t>(d));

  if (auto c = check_run_shape(shape, model.output_shape, "output"); !c) {
    return std::unexpected(invalid_data(std::move(c.error()), model.model_path));
  }
  // An open batch size passes the shape check with any positive value, so it is compared with the
  // input here. A batch of 6 images must give 6 results, or results could not be matched to their
  // images.
  if (shape.empty() || shape[0] != input.shape[0]) {
    return std::unexpected(
        invalid_data(fmt::format("ONNX output batch size must match input batch size {}, got {}",
                                 input.shape[0], shape.empty() ? 0 : shape[0]),
                     model.model_path));
  }
  if (cancel.is_cancelled()) return std::unexpected(OcrError::cancelled());

  const auto out_count = FloatArray::element_count(shape);
  if (!out_count)
    return std::unexpected(invalid_data("ONNX model output is too large", model.model_path));
  // The pointer leads into memory owned by the first output. The values must be copied into result
  // before outputs is cleared below, which frees that memory.
  float* data = nullptr;
  if (auto e = take_status(api->GetTensorMutableData(first, reinterpret_cast<void**>(&data)))) {
    return not_float(std::move(*e));
  }
  FloatArray result;
  result.shape = std::move(shape);
  result.data.assign(data, data + *out_count);
  outputs.clear();
  registration->release();

  // By now the run options are no longer registered, so the handle itself is asked one last time;
  // the finished result is dropped if it was cancelled meanwhile.
  if (cancel.is_cancelled()) return std::unexpected(OcrError::cancelled());
  return result;
}

}  // namespace glintocr
