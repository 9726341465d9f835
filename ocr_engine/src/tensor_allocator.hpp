// Internal: the CPU allocator that the shared runtime lends its sessions.
#pragma once

#include <onnxruntime_c_api.h>

#include <cstddef>

namespace glintocr::detail {

// Blocks of a megabyte and more are mappings of their own (on huge pages where the system
// allows). A freed one is kept and serves the next request of up to its size and at least half of
// it: a detection frees and asks again for some 3 GB of same-sized activations, and fresh pages
// for each took three times the run. A request that no kept block serves first unmaps as many
// kept bytes, oldest first, so the blocks held never pass the most ever in use at once. Kept
// blocks past `kKeptBytesCap` and all of them at release_kept_blocks() go back to the system.
// Smaller blocks come from malloc. Thread-safe; one per process, never destroyed.
OrtAllocator* tensor_allocator();

inline constexpr std::size_t kKeptBytesCap = std::size_t{512} << 20;

// Unmaps every kept block; the bytes released.
std::size_t release_kept_blocks() noexcept;

struct TensorMemory {
  std::size_t in_use_bytes = 0;  // large blocks handed out
  std::size_t kept_bytes = 0;    // large blocks freed and kept
};
TensorMemory tensor_memory() noexcept;

}  // namespace glintocr::detail
