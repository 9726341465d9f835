// Internal: access to the ONNX Runtime C API and RAII for its handles.
#pragma once

#include <onnxruntime_c_api.h>

#include <glintocr/error.hpp>
#include <memory>
#include <optional>
#include <string>

namespace glintocr::detail {

// The API table of the header we were built against. Null when the library does not serve that
// version (a library older than the header).
const OrtApi* ort_api() noexcept;

template <class T>
struct OrtReleaser;

#define GLINTOCR_ORT_RELEASER(Type, Fn)       \
  template <>                                 \
  struct OrtReleaser<Type> {                  \
    void operator()(Type* p) const noexcept { \
      if (p != nullptr) ort_api()->Fn(p);     \
    }                                         \
  }
GLINTOCR_ORT_RELEASER(OrtStatus, ReleaseStatus);
GLINTOCR_ORT_RELEASER(OrtEnv, ReleaseEnv);
GLINTOCR_ORT_RELEASER(OrtSessionOptions, ReleaseSessionOptions);
GLINTOCR_ORT_RELEASER(OrtSession, ReleaseSession);
GLINTOCR_ORT_RELEASER(OrtTypeInfo, ReleaseTypeInfo);
GLINTOCR_ORT_RELEASER(OrtMemoryInfo, ReleaseMemoryInfo);
GLINTOCR_ORT_RELEASER(OrtValue, ReleaseValue);
GLINTOCR_ORT_RELEASER(OrtTensorTypeAndShapeInfo, ReleaseTensorTypeAndShapeInfo);
GLINTOCR_ORT_RELEASER(OrtRunOptions, ReleaseRunOptions);
#undef GLINTOCR_ORT_RELEASER

template <class T>
using OrtPtr = std::unique_ptr<T, OrtReleaser<T>>;

// A failed status turned into the source record of an OcrError; the status is released.
// Null status: none.
std::optional<OrtApiError> take_status(OrtStatus* status);

// The error for an API table the library cannot serve.
OrtApiError api_unavailable();

}  // namespace glintocr::detail
