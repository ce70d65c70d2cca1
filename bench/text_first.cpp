// The first conversion of a process in a code page, both ways, beside the second: what making
// the code page's entry of the library costs (its descriptor pool's slot, the probes of the code
// page and, for a single-byte code page, its tables), once per process.
//
//     tandem_text_first LOCALE...   (locales built with the benchmarks, e.g. ru_RU.KOI8-R)
//
// Each locale's conversions run in turn in the one process; run it once per locale to see each
// code page's first conversion in a fresh process (which also pays iconv's loading of its
// configuration and converter modules).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "TandemUtils/support/TextConversion.h"
#include "support/BenchSupport.h"

namespace {

using Clock = std::chrono::steady_clock;

// Microseconds `step` took.
template <class Step>
double Microseconds(Step step) {
  const Clock::time_point start = Clock::now();
  step();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s LOCALE...\n", argv[0]);
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string name = tandem_bench::BenchLocaleName(argv[i]);
    tandem_bench::ThreadLocale locale(name.c_str());
    if (name.empty() || !locale.Valid()) {
      std::fprintf(stderr, "%s: not a locale of the build\n", argv[i]);
      return 1;
    }
    // A character of the code page beyond ASCII, so that the conversion is no copy: the byte
    // 0xC1 (a letter in the single-byte code pages here), or a two-byte character in EUC-JP.
    const std::string bytes = std::string(tandem_bench::ThreadCodeset()) == "EUC-JP"
                                  ? std::string("\xC6\xFC 12")
                                  : std::string("\xC1 12");
    std::u16string wide;
    std::string narrow;
    const double firstWide = Microseconds([&] { wide = TandemUtils::ToWideChar(bytes); });
    const double firstNarrow = Microseconds([&] { narrow = TandemUtils::ToMultiByte(wide); });
    const double secondWide = Microseconds([&] { wide = TandemUtils::ToWideChar(bytes); });
    const double secondNarrow = Microseconds([&] { narrow = TandemUtils::ToMultiByte(wide); });
    benchmark::DoNotOptimize(narrow.data());
    if (narrow != bytes) {
      std::fprintf(stderr, "%s: the text did not come back\n", argv[i]);
      return 1;
    }
    std::printf(
        "%s (%s): first to_widechar %.1f us, first to_multibyte %.1f us; "
        "second %.2f us and %.2f us\n",
        argv[i], tandem_bench::ThreadCodeset(), firstWide, firstNarrow, secondWide, secondNarrow);
  }
  return 0;
}
