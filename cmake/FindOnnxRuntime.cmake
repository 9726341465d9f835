# Finds the ONNX Runtime CPU library and C API headers fetched by scripts/setup into QEL_DEPS_DIR,
# and makes them the imported target OnnxRuntime::onnxruntime.
find_path(OnnxRuntime_INCLUDE_DIR onnxruntime_c_api.h
  HINTS ${QEL_DEPS_DIR}/onnxruntime/include NO_DEFAULT_PATH)
find_library(OnnxRuntime_LIBRARY NAMES libonnxruntime.so.1 onnxruntime
  HINTS ${QEL_DEPS_DIR}/onnxruntime/lib NO_DEFAULT_PATH)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(OnnxRuntime REQUIRED_VARS OnnxRuntime_LIBRARY OnnxRuntime_INCLUDE_DIR)

if(OnnxRuntime_FOUND AND NOT TARGET OnnxRuntime::onnxruntime)
  add_library(OnnxRuntime::onnxruntime SHARED IMPORTED)
  set_target_properties(OnnxRuntime::onnxruntime PROPERTIES
    IMPORTED_LOCATION ${OnnxRuntime_LIBRARY}
    IMPORTED_NO_SONAME FALSE
    INTERFACE_INCLUDE_DIRECTORIES ${OnnxRuntime_INCLUDE_DIR})
  get_filename_component(OnnxRuntime_LIBRARY_DIR ${OnnxRuntime_LIBRARY} DIRECTORY)
endif()
mark_as_advanced(OnnxRuntime_INCLUDE_DIR OnnxRuntime_LIBRARY)
