/*
 * Serves the runtime's tensor memory through an OrtAllocator whose callbacks put a header in front
 * of every block and hand out the address just after it. Requests of 1 MiB and more go to page
 * mappings that can be reused, smaller ones to aligned heap memory, and the header tells the free
 * callback which of the two it has. Mapped blocks move between in use and kept under one mutex,
 * which also guards both byte counts. System calls that map or unmap are made after the mutex is
 * released.
 */
#include "tensor_allocator.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "ort_api.hpp"

namespace glintocr::detail {
namespace {

constexpr std::size_t kLargeBytes = std::size_t{1} << 20;
constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
constexpr std::size_t kPageBytes = 4096;
// ONNX Runtime's kernels want 64-byte alignment; a header of that size keeps it.
constexpr std::size_t kHeaderBytes = 64;
// A kept block may be at most about twice the need: for 10 MiB a 20 MiB block is taken, a 24 MiB
// one is passed over.
constexpr std::size_t kReuseSlack = 2;

enum class BlockKind : std::uint64_t { kHeap = 0x71656c68, kMapped = 0x71656c6d };

// Lies in the 64 bytes before the data, so a caller writing below its pointer destroys what free
// depends on.
struct Header {
  BlockKind kind;
  void* base;             // what malloc or mmap returned
  std::size_t map_bytes;  // the mapping's length (mapped blocks)
};
static_assert(sizeof(Header) <= kHeaderBytes);

Header* header_of(void* p) noexcept {
  return reinterpret_cast<Header*>(static_cast<std::byte*>(p) - kHeaderBytes);
}

void* data_of(Header* h) noexcept { return reinterpret_cast<std::byte*>(h) + kHeaderBytes; }

// Needs n + to - 1 not to wrap. A request of exactly 1 MiB plus its header is 1048640 bytes and
// becomes 1052672, or 257 pages.
std::size_t round_up(std::size_t n, std::size_t to) noexcept { return (n + to - 1) / to * to; }

// A mapping that starts on a huge-page boundary, so that each whole 2 MiB of it can be one page
// (one fault instead of 512); the slack around it is unmapped at once.
void* map_aligned(std::size_t bytes) noexcept {
  // The extra 2 MiB guarantees an aligned start within the span. With raw at 3 MiB and 4 MiB
  // wanted, the span ends at 9 MiB, the block takes 4 to 8 MiB, and 1 MiB is unmapped on each
  // side. The length must be a whole number of pages, or the end would not be an address munmap
  // accepts.
  const std::size_t span = bytes + kHugePageBytes;
  void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto at = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t start = round_up(at, kHugePageBytes);
  if (start != at) munmap(raw, start - at);
  const std::uintptr_t end = start + bytes;
  if (end != at + span) munmap(reinterpret_cast<void*>(end), at + span - end);
  auto* base = reinterpret_cast<void*>(start);
  if (bytes >= kHugePageBytes) (void)madvise(base, bytes, MADV_HUGEPAGE);  // best effort
  return base;
}

struct Blocks {
  std::mutex lock;
  std::vector<Header*> kept;  // oldest first
  std::size_t kept_bytes = 0;
  std::size_t in_use_bytes = 0;
};

Blocks& blocks() {
  static Blocks* const b = new Blocks;  // outlives every session, whatever the exit order
  return *b;
}

void unmap_all(const std::vector<Header*>& list) noexcept {
  for (Header* h : list) munmap(h->base, h->map_bytes);
}

void* alloc_mapped(std::size_t size) noexcept {
  // Keeps the header and the rounding below from wrapping into a small mapping.
  if (size > SIZE_MAX - kHeaderBytes - kHugePageBytes) return nullptr;
  const std::size_t need = round_up(size + kHeaderBytes, kPageBytes);
  Blocks& b = blocks();
  std::vector<Header*> evicted;
  {
    std::lock_guard guard(b.lock);
    auto best = b.kept.end();
    // Best fit: the smallest kept block that is large enough and within the slack.
    for (auto it = b.kept.begin(); it != b.kept.end(); ++it) {
      const std::size_t have = (*it)->map_bytes;
      if (have >= need && have / kReuseSlack <= need &&
          (best == b.kept.end() || have < (*best)->map_bytes)) {
        best = it;
      }
    }
    if (best != b.kept.end()) {
      Header* h = *best;
      b.kept.erase(best);
      b.kept_bytes -= h->map_bytes;
      // Counts the whole mapping, not the need, because free_mapped subtracts map_bytes. The
      // header is still valid from the first use, and the data keeps its old contents.
      b.in_use_bytes += h->map_bytes;
      return data_of(h);
    }
    // Takes from the oldest end until the need is covered: for 10 MiB, kept blocks of 3, 4 and 5
    // MiB all go.
    std::size_t freed = 0;
    auto last = b.kept.begin();
    while (last != b.kept.end() && freed < need) freed += (*last++)->map_bytes;
    try {
      // The copy can throw and so comes before the erase; a failure leaves the list and its count
      // as they were.
      evicted.assign(b.kept.begin(), last);
      b.kept.erase(b.kept.begin(), last);
      b.kept_bytes -= freed;
    } catch (...) {
      evicted.clear();  // nothing moved: they stay kept
    }
    // Counted before the mapping exists, and taken back if mapping fails.
    b.in_use_bytes += need;
  }
  unmap_all(evicted);
  void* base = map_aligned(need);
  if (base == nullptr) {
    std::lock_guard guard(b.lock);
    b.in_use_bytes -= need;
    return nullptr;
  }
  auto* h = static_cast<Header*>(base);
  *h = Header{BlockKind::kMapped, base, need};
  return data_of(h);
}

void free_mapped(Header* h) noexcept {
  Blocks& b = blocks();
  {
    std::lock_guard guard(b.lock);
    b.in_use_bytes -= h->map_bytes;
    // A block larger than the cap by itself is never kept.
    if (b.kept_bytes + h->map_bytes <= kKeptBytesCap) {
      try {
        // Appending keeps the list oldest first. The count changes only after the append has
        // succeeded, so the two stay in step.
        b.kept.push_back(h);
        b.kept_bytes += h->map_bytes;
        return;
      } catch (...) {
        // no room to note it: unmapped below
      }
    }
  }
  munmap(h->base, h->map_bytes);
}

void* ORT_API_CALL tensor_alloc(OrtAllocator* /*self*/, std::size_t size) noexcept {
  if (size >= kLargeBytes) return alloc_mapped(size);
  void* raw = nullptr;
  // The size is below 1 MiB here, so adding the header cannot wrap. A size of zero still gives a
  // block that can be freed.
  if (posix_memalign(&raw, kHeaderBytes, size + kHeaderBytes) != 0) return nullptr;
  auto* h = static_cast<Header*>(raw);
  *h = Header{BlockKind::kHeap, raw, 0};
  return data_of(h);
}

void ORT_API_CALL tensor_free(OrtAllocator* /*self*/, void* p) noexcept {
  if (p == nullptr) return;
  Header* h = header_of(p);
  if (h->kind == BlockKind::kMapped) {
    free_mapped(h);
  } else {
    std::free(h->base);
  }
}

const OrtMemoryInfo* ORT_API_CALL tensor_info(const OrtAllocator* /*self*/) noexcept {
  // Built once, at the first call; a failure is remembered too, as null.
  static const OrtMemoryInfo* const info = [] {
    OrtMemoryInfo* mi = nullptr;
    if (take_status(ort_api()->CreateCpuMemoryInfo(OrtDeviceAllocator, OrtMemTypeDefault, &mi)))
      return static_cast<OrtMemoryInfo*>(nullptr);
    return mi;  // kept for the process, like the allocator
  }();
  return info;
}

}  // namespace

OrtAllocator* tensor_allocator() {
  static OrtAllocator* const allocator = [] {
    auto* a = new OrtAllocator{};
    a->version = ORT_API_VERSION;
    a->Alloc = tensor_alloc;
    a->Free = tensor_free;
    a->Info = tensor_info;
    // Reserved blocks carry the same header, so the one Free callback handles them as well.
    a->Reserve = tensor_alloc;
    return a;
  }();
  return allocator;
}

std::size_t release_kept_blocks() noexcept {
  std::vector<Header*> list;
  std::size_t bytes = 0;
  {
    Blocks& b = blocks();
    std::lock_guard guard(b.lock);
    // Swapping needs no memory and empties the list at once; blocks in use are not touched and may
    // be kept again when freed.
    list.swap(b.kept);
    bytes = b.kept_bytes;
    b.kept_bytes = 0;
  }
  unmap_all(list);
  return bytes;
}

TensorMemory tensor_memory() noexcept {
  Blocks& b = blocks();
  // One lock for both numbers, so a block moving between them is not counted twice or missed. Heap
  // blocks are in neither.
  std::lock_guard guard(b.lock);
  return {b.in_use_bytes, b.kept_bytes};
}

}  // namespace glintocr::detail
