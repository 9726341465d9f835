# The asset packer (a host tool built first) and qel_pack_assets(), which turns a folder into a
# static library with a function returning its brotli asset table.
include_guard(GLOBAL)
find_package(PkgConfig REQUIRED)
pkg_check_modules(QEL_BROTLI REQUIRED IMPORTED_TARGET GLOBAL libbrotlienc libbrotlidec)

add_executable(qel-asset-packer ${CMAKE_CURRENT_LIST_DIR}/../tools/pack_assets.cpp)
qel_defaults(qel-asset-packer)
target_link_libraries(qel-asset-packer PRIVATE PkgConfig::QEL_BROTLI)

# qel_pack_assets(TARGET name FOLDER dir FUNCTION fn [DEPENDS files...])
function(qel_pack_assets)
  cmake_parse_arguments(P "" "TARGET;FOLDER;FUNCTION" "DEPENDS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${P_TARGET}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND qel-asset-packer ${P_FOLDER} ${out} ${P_FUNCTION}
    DEPENDS qel-asset-packer ${P_DEPENDS}
    COMMENT "Packing ${P_FOLDER} into ${P_TARGET}"
    VERBATIM)
  add_library(${P_TARGET} STATIC ${out})
  target_include_directories(${P_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/shell/include ${CMAKE_SOURCE_DIR}/core/include)
  set_target_properties(${P_TARGET} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()
