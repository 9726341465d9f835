/*
 * Fetches the ONNX Runtime function table once and turns its status objects into owned error
 * records.
 */
#include "ort_api.hpp"

namespace glintocr::detail {

const OrtApi* ort_api() noexcept {
  static const OrtApi* const api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
  return api;
}

std::optional<OrtApiError> take_status(OrtStatus* status) {
  if (status == nullptr) return std::nullopt;
  OrtPtr<OrtStatus> owned(status);
  // The message belongs to the status, so the record takes it before `owned` releases the status.
  const char* msg = ort_api()->GetErrorMessage(status);
  return OrtApiError{static_cast<int>(ort_api()->GetErrorCode(status)), msg != nullptr ? msg : ""};
}

OrtApiError api_unavailable() {
  return OrtApiError{ORT_FAIL, "the ONNX Runtime library does not provide API version " +
                                   std::to_string(ORT_API_VERSION)};
}

}  // namespace glintocr::detail
