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
#include <utility>
#include <vector>

#include "support/HeapCounter.h"
#include "support/PlainCodecs.h"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define TANDEM_BENCH_HAVE_CALLGRIND 1
#endif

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

// Instruction counting. A program run under valgrind (callgrind with --collect-atstart=no, as
// bench/run_benchmarks.py runs it) gives each benchmark registered through Register a fixed
// number of iterations, 2 x `countedRuns`: the first half warms up (descriptors opened, symbols
// bound, the heap at its working size), and in the second half callgrind collects only while
// the operation itself runs, not the loop, the record trimming or the set-up around it. The
// benchmark's counter "counted_runs" tells how many runs the collected instructions are for.
bool CountingInstructions();

template <class Function, class... Args>
benchmark::internal::Benchmark* Register(const std::string& name, int countedRuns,
                                         Function&& function, Args&&... args) {
  benchmark::internal::Benchmark* benchmark = benchmark::RegisterBenchmark(
      name.c_str(), std::forward<Function>(function), std::forward<Args>(args)...);
  if (CountingInstructions()) benchmark->Iterations(2 * countedRuns)->Repetitions(1);
  return benchmark;
}

// Switches callgrind's collection on or off (nothing outside valgrind). Inline, so that what
// it adds to the collected instructions is a few instructions around the operation.
inline void ToggleInstructionCollection() {
#if defined(TANDEM_BENCH_HAVE_CALLGRIND)
  CALLGRIND_TOGGLE_COLLECT;
#endif
}

// The timed loop of a benchmark: `step` once per iteration. With `trimRecords`, the stand-ins'
// records are cleared every 16 iterations as RecordTrimmer does. Under valgrind the second half
// of the iterations is collected (see CountingInstructions).
template <class Step>
void Loop(benchmark::State& state, Step step, bool trimRecords = true) {
  RecordTrimmer trimmer(state);
  if (!CountingInstructions()) {
    for (auto _ : state) {
      step();
      if (trimRecords) trimmer.Tick();
    }
    return;
  }
  const benchmark::IterationCount warmUp = state.max_iterations / 2;
  benchmark::IterationCount done = 0;
  for (auto _ : state) {
    const bool counted = done++ >= warmUp;
    if (counted) ToggleInstructionCollection();
    step();
    if (counted) ToggleInstructionCollection();
    if (trimRecords) trimmer.Tick();
  }
  state.counters["counted_runs"] = static_cast<double>(state.max_iterations - warmUp);
}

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

// The calling thread's code page, read as the library reads it at every conversion.
const char* ThreadCodeset();

// The previous floors of UTF-8 and ISO-8859-1, which follow the library's codecs step for step
// (one loop into a string sized for the longest result and cut to length); kept beside the
// floors of PlainCodecs.h as a reference of what the choice of codec alone costs, never as a
// floor.
bool SameStepsUtf16ToUtf8(std::u16string_view text, std::string& out);
bool SameStepsUtf8ToUtf16(std::string_view bytes, std::u16string& out);
bool SameStepsUtf16ToLatin1(std::u16string_view text, std::string& out);
std::u16string SameStepsLatin1ToUtf16(std::string_view bytes);

// The conversions a floor has to make in the code page of the calling thread's locale at
// construction (checked again at every conversion, as the library reads it every time): by the
// plain codecs of PlainCodecs.h in UTF-8 and ISO-8859-1 and as a copy of ASCII text in ASCII, as
// the library converts them, and by iconv with descriptors opened beforehand in any other code
// page.
class FloorText {
 public:
  FloorText();
  ~FloorText();
  FloorText(const FloorText&) = delete;
  FloorText& operator=(const FloorText&) = delete;
  std::string Narrow(std::u16string_view text);
  std::u16string Wide(std::string_view text);

 private:
  void CheckCodePage() const;

  std::string m_codeset;
  enum class Codec { kIconv, kUtf8, kLatin1, kAscii } m_codec;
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

// `name` when it is one of the locales built next to the benchmarks (LOCPATH is pointed at
// them), otherwise "" (which no ThreadLocale accepts).
std::string BenchLocaleName(const char* name);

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
