// Counting of heap use for the benchmarks. The benchmark programs replace the C allocator
// entries (malloc, calloc, realloc, free, the aligned ones), so everything that reaches the heap
// is seen: operator new as well as expat, SQLite and OpenSSL. Counting is off unless a
// HeapCounting object is alive, so timed loops run at the allocator's normal speed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tandem_bench {

// Requests at least this large are counted apart: the encrypted preference operations must not
// take their 4096-byte output areas from the heap.
inline constexpr std::size_t kLargeBlockBytes = 4096;

// What the heap saw while a HeapCounting object was alive.
struct HeapFigures {
  uint64_t allocations = 0;  // successful malloc/calloc/realloc/aligned requests
  uint64_t largeBlocks = 0;  // of those, requests of kLargeBlockBytes or more
  int64_t peakBytes = 0;     // highest live heap (usable sizes) above the level at the start
  int64_t netBytes = 0;      // live heap at the end minus at the start
};

// Counts from construction until Stop() (or destruction). One at a time per process.
class HeapCounting {
 public:
  HeapCounting();
  ~HeapCounting();
  HeapCounting(const HeapCounting&) = delete;
  HeapCounting& operator=(const HeapCounting&) = delete;

  // Stops counting and answers what was seen; later calls answer the same figures.
  HeapFigures Stop();

 private:
  bool m_running = true;
  int64_t m_startLive = 0;
  HeapFigures m_figures;
};

}  // namespace tandem_bench
