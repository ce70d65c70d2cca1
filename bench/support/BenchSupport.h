// What the benchmark programs share: putting the stand-ins into a known state, keeping their
// records from growing through a long timed loop, a thread locale, a temporary directory, and
// the heap figures of an operation as benchmark counters.
#pragma once

#include <benchmark/benchmark.h>
#include <locale.h>

#include <iconv.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/HeapCounter.h"

namespace tandem_bench {

// Every stand-in back to its defaults, as a test starts: no company file, no faults, empty
// journal, trace and sync-client records.
void ResetStandins();

// Forgets the records the stand-ins keep of every call (journal, trace messages, setup
// requests, the secrets they saw for the trace's leak check), which would otherwise grow
// through millions of iterations and slow every later call. Their state (company file,
// answers, key) stays.
void ForgetStandinRecords();

// Clears the stand-ins' records every `period` iterations, with the timer paused, so that an
// operation and its floor both run against records of the same bounded size.
class RecordTrimmer {
 public:
  explicit RecordTrimmer(benchmark::State& state, int period = 16)
      : m_state(state), m_period(period) {}
  void Tick() {
    if (++m_count % m_period != 0) return;
    m_state.PauseTiming();
    ForgetStandinRecords();
    m_state.ResumeTiming();
  }

 private:
  benchmark::State& m_state;
  int m_period;
  int m_count = 0;
};

// Runs `step` `runs` times with heap counting on and reports, per run, the allocations, the
// allocations of 4096 bytes or more, and the peak heap above the level at the start.
template <class Step>
void ReportHeapPerRun(benchmark::State& state, Step step, int runs = 16) {
  HeapCounting counting;
  for (int i = 0; i < runs; ++i) step();
  const HeapFigures figures = counting.Stop();
  const double perRun = 1.0 / runs;
  state.counters["allocs"] = static_cast<double>(figures.allocations) * perRun;
  state.counters["allocs_4k"] = static_cast<double>(figures.largeBlocks) * perRun;
  state.counters["peak_heap"] = static_cast<double>(figures.peakBytes);
}

// Every call the stand-ins journaled since the journal was last cleared, as
// "source.operation detail", without the sync client's numbering and the caller's line.
std::vector<std::string> JournaledCalls();

// Runs `library` and `floor` once each from a cleared journal and answers true when both made
// the same platform calls with the same details, in the same order; otherwise marks the
// benchmark skipped with the first difference and answers false. `prepare` runs before each.
bool SameCalls(benchmark::State& state, const std::function<void()>& prepare,
               const std::function<void()>& library, const std::function<void()>& floor);

// The conversions a floor has to make, done by iconv with descriptors opened beforehand, in the
// code page of the calling thread's locale at construction.
class FloorText {
 public:
  FloorText();
  ~FloorText();
  FloorText(const FloorText&) = delete;
  FloorText& operator=(const FloorText&) = delete;
  std::string Narrow(std::u16string_view text);
  std::u16string Wide(std::string_view text);

 private:
  iconv_t m_toNarrow;
  iconv_t m_toWide;
};

// Makes the calling thread use a locale for LC_CTYPE until destroyed.
class ThreadLocale {
 public:
  explicit ThreadLocale(const char* name);
  ~ThreadLocale();
  ThreadLocale(const ThreadLocale&) = delete;
  ThreadLocale& operator=(const ThreadLocale&) = delete;
  bool Valid() const { return m_locale != static_cast<locale_t>(nullptr); }

 private:
  locale_t m_locale;
  locale_t m_previous = static_cast<locale_t>(nullptr);
};

// The locale of a single-byte code page built next to the benchmarks (LOCPATH is pointed at
// it), or "" when it could not be built.
const char* SingleByteLocaleName();

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

}  // namespace tandem_bench
