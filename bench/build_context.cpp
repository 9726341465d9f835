// Puts the build into the context Google Benchmark prints before its table (and writes to its
// JSON output), for every program made with qel_bench().
#include <benchmark/benchmark.h>

#include <string>

#include "build_info.hpp"

namespace {

const bool kRegistered = [] {
  const auto& b = qel::bench::kBuildInfo;
  benchmark::AddCustomContext("build_type", std::string(b.build_type));
  benchmark::AddCustomContext("flags", std::string(b.cxx_flags));
  benchmark::AddCustomContext("hot_files", std::string(b.hot_flags));
  benchmark::AddCustomContext("compiler", std::string(b.compiler));
  return true;
}();

}  // namespace
