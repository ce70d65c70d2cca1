// The counting allocator: thin replacements of the C allocator entries that forward to glibc's
// own implementation (__libc_malloc and friends) and, while counting is on, keep the number of
// requests and the live heap in bytes (as malloc_usable_size reports each block).
#include "support/HeapCounter.h"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include <unistd.h>

extern "C" {
// Calling malloc and friends from the replacements would re-enter the replacements themselves;
// these glibc names reach the real allocator directly.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* block);
}

namespace tandem_bench {
namespace {

// Constant-initialized, so they are usable even when another static initializer allocates before
// this file's own would run.
std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_allocations{0};
std::atomic<uint64_t> g_largeBlocks{0};
// Never reset, only compared with the level at the start. Signed because blocks allocated before
// counting but freed during it are subtracted too.
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};

int64_t UsableSize(void* block) { return static_cast<int64_t>(malloc_usable_size(block)); }

void RaisePeak(int64_t live) {
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends once this value is stored or another thread
  // has stored one at least as high.
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
}

void NoteAllocation(void* block, std::size_t requested) {
  if (block == nullptr || !g_counting.load(std::memory_order_relaxed)) return;
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (requested >= kLargeBlockBytes) g_largeBlocks.fetch_add(1, std::memory_order_relaxed);
  // fetch_add answers the level before the addition, so the size is added again: from 100 live
  // bytes, a block of 24 usable bytes offers 124 as the peak.
  RaisePeak(g_live.fetch_add(UsableSize(block), std::memory_order_relaxed) + UsableSize(block));
}

// Must run before the block is freed, since it reads the block's usable size.
void NoteRelease(void* block) {
  if (block == nullptr || !g_counting.load(std::memory_order_relaxed)) return;
  g_live.fetch_sub(UsableSize(block), std::memory_order_relaxed);
}

}  // namespace

HeapCounting::HeapCounting() {
  // Tests and sets in one step. When it throws, no destructor runs for this object, so the count
  // already running goes on.
  if (g_counting.exchange(true)) throw std::logic_error("heap counting is already running");
  g_allocations = 0;
  g_largeBlocks = 0;
  m_startLive = g_live.load();
  // Starting from the current level makes peakBytes 0 when the heap only shrinks.
  g_peak = m_startLive;
}

HeapCounting::~HeapCounting() { Stop(); }

HeapFigures HeapCounting::Stop() {
  // Keeps the destructor, after an explicit Stop(), from switching off a later object's counting.
  if (!m_running) return m_figures;
  g_counting = false;
  m_running = false;
  m_figures.allocations = g_allocations.load();
  m_figures.largeBlocks = g_largeBlocks.load();
  m_figures.peakBytes = g_peak.load() - m_startLive;
  m_figures.netBytes = g_live.load() - m_startLive;
  return m_figures;
}

}  // namespace tandem_bench

// The replacements. They must be visible to every shared library of the process, whatever the
// project's default symbol visibility.
#define TANDEM_ALLOCATOR_ENTRY extern "C" __attribute__((visibility("default")))

TANDEM_ALLOCATOR_ENTRY void* malloc(std::size_t size) {
  void* block = __libc_malloc(size);
  tandem_bench::NoteAllocation(block, size);
  return block;
}

TANDEM_ALLOCATOR_ENTRY void* calloc(std::size_t count, std::size_t size) {
  void* block = __libc_calloc(count, size);
  // If the product overflows, calloc fails and the null block is ignored, so the wrapped value is
  // never used.
  tandem_bench::NoteAllocation(block, count * size);
  return block;
}

TANDEM_ALLOCATOR_ENTRY void* realloc(void* block, std::size_t size) {
  if (block == nullptr) return malloc(size);
  if (size == 0) {
    tandem_bench::NoteRelease(block);
    __libc_free(block);
    return nullptr;
  }
  // Read once, so that the size taken here and the subtraction below go together even if counting
  // changes in between.
  const bool counting = tandem_bench::g_counting.load(std::memory_order_relaxed);
  const int64_t before = counting ? tandem_bench::UsableSize(block) : 0;
  void* moved = __libc_realloc(block, size);
  // On failure the old block stays allocated, so the live figure must not change.
  if (moved != nullptr && counting) {
    // Counted as releasing the old block and allocating the new one.
    tandem_bench::g_live.fetch_sub(before, std::memory_order_relaxed);
    tandem_bench::NoteAllocation(moved, size);
  }
  return moved;
}

TANDEM_ALLOCATOR_ENTRY void free(void* block) {
  tandem_bench::NoteRelease(block);
  __libc_free(block);
}

TANDEM_ALLOCATOR_ENTRY void* memalign(std::size_t alignment, std::size_t size) {
  void* block = __libc_memalign(alignment, size);
  tandem_bench::NoteAllocation(block, size);
  return block;
}

TANDEM_ALLOCATOR_ENTRY void* aligned_alloc(std::size_t alignment, std::size_t size) {
  return memalign(alignment, size);
}

TANDEM_ALLOCATOR_ENTRY int posix_memalign(void** result, std::size_t alignment, std::size_t size) {
  // Clearing the lowest set bit leaves zero only for a power of two: 16 passes, 24 leaves 16 and
  // is refused.
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* block = memalign(alignment, size);
  if (block == nullptr) return ENOMEM;
  *result = block;
  return 0;
}

TANDEM_ALLOCATOR_ENTRY void* valloc(std::size_t size) {
  return memalign(static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), size);
}
