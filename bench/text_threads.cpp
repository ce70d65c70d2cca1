// Text conversion on several threads at once: how many conversions all threads together make per
// second, the library beside raw iconv with one descriptor of its own per thread, on 1, 2, 4 and
// 8 threads, in EUC-JP (a code page the library converts through its pool of iconv descriptors).
//
// Each thread converts in a loop for a fixed time and counts its conversions; the throughput of a
// run is the sum over the threads of each one's conversions divided by its own time, so that a
// thread that started or stopped late counts for what it did. Every combination of side, thread
// count, size and direction runs once a round, in random order within the round, for several
// rounds; the table gives each one's range and median over the rounds, and the library's ratio to
// iconv on as many threads, taken round by round.
//
//     tandem_text_threads [--seconds 0.3] [--rounds 3] [--threads 1,2,4,8]
//
// Pin it to as many cores as its most threads (taskset): on a machine shared with other work the
// figures move with the load.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "TandemUtils/support/TextConversion.h"
#include "support/BenchSupport.h"
#include "support/IconvPeer.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kCodeset[] = "EUC-JP";
const char kSample[] =
    "\xC6\xFC\xCB\xDC\xB8\xEC\xA4\xCE\xA5\xC6\xA5\xAD\xA5\xB9\xA5\xC8, \xC5\xEC\xB5\xFE 12; ";

// The sample repeated to about `bytes` bytes, cut between characters.
std::string TextOfLength(std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += kSample;
  text.resize(bytes);
  std::size_t high = 0;
  while (high < text.size() && static_cast<unsigned char>(text[text.size() - 1 - high]) >= 0x80) {
    ++high;
  }
  if (high % 2 != 0) text.pop_back();
  return text;
}

enum class Side { kLibrary, kIconv };
enum class Direction { kToMultiByte, kToWideChar };

struct Combination {
  Side side;
  Direction direction;
  std::size_t bytes;
  int threads;
  bool operator<(const Combination& o) const {
    return std::tie(side, direction, bytes, threads) <
           std::tie(o.side, o.direction, o.bytes, o.threads);
  }
};

const char* Utf16Name() { return "UTF-16LE"; }

// One thread's loop: conversions until `stop`, counted; its conversions per second, or a negative
// figure when a conversion gave another text.
double Work(const Combination& c, const std::string& locale, const std::atomic<bool>& go,
            const std::atomic<bool>& stop, std::atomic<int>& ready) {
  tandem_bench::ThreadLocale threadLocale(locale.c_str());
  const std::string narrow = TextOfLength(c.bytes);
  const std::u16string wide = TandemUtils::ToWideChar(narrow);
  tandem_bench::IconvPeer toNarrow(kCodeset, Utf16Name());
  tandem_bench::IconvPeer toWide(Utf16Name(), kCodeset);
  const bool toMultiByte = c.direction == Direction::kToMultiByte;
  auto inCodePage = [] { return std::strcmp(tandem_bench::ThreadCodeset(), kCodeset) == 0; };
  // One conversion; whether it gave the expected text.
  auto convert = [&]() -> bool {
    if (c.side == Side::kLibrary) {
      if (toMultiByte) {
        const std::string out = TandemUtils::ToMultiByte(wide);
        benchmark::DoNotOptimize(out.data());
        return out.size() == narrow.size();
      }
      const std::u16string out = TandemUtils::ToWideChar(narrow);
      benchmark::DoNotOptimize(out.data());
      return out.size() == wide.size();
    }
    if (!inCodePage()) return false;
    if (toMultiByte) {
      const std::string out =
          toNarrow.Convert<std::string>(reinterpret_cast<const char*>(wide.data()),
                                        wide.size() * sizeof(char16_t), wide.size() * 3 + 16);
      benchmark::DoNotOptimize(out.data());
      return out.size() == narrow.size();
    }
    const std::u16string out =
        toWide.Convert<std::u16string>(narrow.data(), narrow.size(), narrow.size());
    benchmark::DoNotOptimize(out.data());
    return out.size() == wide.size();
  };
  bool right = (toMultiByte ? TandemUtils::ToMultiByte(wide) == narrow
                            : TandemUtils::ToWideChar(narrow) == wide) &&
               convert();
  ready.fetch_add(1);
  while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
  const Clock::time_point start = Clock::now();
  std::uint64_t count = 0;
  while (!stop.load(std::memory_order_relaxed)) {
    for (int i = 0; i < 16; ++i) right = convert() && right;
    count += 16;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return right ? static_cast<double>(count) / seconds : -1.0;
}

// The total conversions per second of one run of `c`, or a negative figure on a wrong result.
double Run(const Combination& c, const std::string& locale, double seconds) {
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::atomic<int> ready{0};
  std::vector<double> rates(static_cast<std::size_t>(c.threads));
  std::vector<std::thread> threads;
  for (int i = 0; i < c.threads; ++i) {
    threads.emplace_back(
        [&, i] { rates[static_cast<std::size_t>(i)] = Work(c, locale, go, stop, ready); });
  }
  while (ready.load() < c.threads) std::this_thread::yield();
  go.store(true, std::memory_order_release);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop.store(true, std::memory_order_relaxed);
  for (std::thread& t : threads) t.join();
  double total = 0;
  for (double rate : rates) {
    if (rate < 0) return -1.0;
    total += rate;
  }
  return total;
}

std::string Range(std::vector<double> values, double scale, const char* format) {
  std::sort(values.begin(), values.end());
  char text[96];
  const double median = values[values.size() / 2] * scale;
  std::snprintf(text, sizeof text, format, values.front() * scale, values.back() * scale, median);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 0.3;
  int rounds = 3;
  std::vector<int> threadCounts = {1, 2, 4, 8};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else if (arg == "--threads" && i + 1 < argc) {
      threadCounts.clear();
      for (const char* p = argv[++i]; *p != '\0';) {
        threadCounts.push_back(std::atoi(p));
        p = std::strchr(p, ',');
        if (p == nullptr) break;
        ++p;
      }
    } else {
      std::fprintf(stderr, "usage: %s [--seconds S] [--rounds N] [--threads 1,2,4,8]\n", argv[0]);
      return 2;
    }
  }
  const std::string locale = tandem_bench::BenchLocaleName("ja_JP.EUC-JP");
  if (locale.empty() || rounds < 1 || threadCounts.empty()) {
    std::fprintf(stderr, "the ja_JP.EUC-JP locale of the build is missing\n");
    return 1;
  }
  std::vector<Combination> all;
  for (Side side : {Side::kLibrary, Side::kIconv}) {
    for (Direction direction : {Direction::kToMultiByte, Direction::kToWideChar}) {
      for (std::size_t bytes : {std::size_t{16}, std::size_t{1024}}) {
        for (int threads : threadCounts) all.push_back({side, direction, bytes, threads});
      }
    }
  }
  std::map<Combination, std::vector<double>> rates;
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < rounds; ++round) {
    std::shuffle(all.begin(), all.end(), random);
    for (const Combination& c : all) {
      const double rate = Run(c, locale, seconds);
      if (rate < 0) {
        std::fprintf(stderr, "a conversion gave another text\n");
        return 1;
      }
      rates[c].push_back(rate);
    }
  }
  std::printf(
      "| Direction, size | Threads | Library, M conversions/s (min-max, median) | iconv per "
      "thread, M conversions/s | Library / iconv (min-max, median) | Library speed-up on "
      "1 thread's median |\n|---|---|---|---|---|---|\n");
  for (Direction direction : {Direction::kToMultiByte, Direction::kToWideChar}) {
    for (std::size_t bytes : {std::size_t{16}, std::size_t{1024}}) {
      const char* name = direction == Direction::kToMultiByte ? "to_multibyte" : "to_widechar";
      std::vector<double> single = rates[{Side::kLibrary, direction, bytes, threadCounts.front()}];
      std::sort(single.begin(), single.end());
      const double singleMedian = single[single.size() / 2];
      for (int threads : threadCounts) {
        const std::vector<double>& library = rates[{Side::kLibrary, direction, bytes, threads}];
        const std::vector<double>& iconv = rates[{Side::kIconv, direction, bytes, threads}];
        std::vector<double> ratios;
        for (std::size_t r = 0; r < library.size(); ++r) ratios.push_back(library[r] / iconv[r]);
        std::vector<double> sorted = library;
        std::sort(sorted.begin(), sorted.end());
        std::printf("| %s/euc-jp/%s | %d | %s | %s | %s | %.2f |\n", name,
                    bytes == 16 ? "16B" : "1KB", threads,
                    Range(library, 1e-6, "%.3g-%.3g (%.3g)").c_str(),
                    Range(iconv, 1e-6, "%.3g-%.3g (%.3g)").c_str(),
                    Range(ratios, 1.0, "%.2f-%.2f (%.2f)").c_str(),
                    sorted[sorted.size() / 2] / singleMedian);
      }
    }
  }
  return 0;
}
