// Text conversion on several threads at once: how many conversions all threads together make per
// second, the library beside raw iconv with one descriptor of its own per thread, on 1, 2, 4 and
// 8 threads, in EUC-JP (a code page the library converts through its pool of iconv descriptors).
//
// Each thread converts in a loop for a fixed time and counts its conversions; the throughput of a
// run is the sum over the threads of each one's conversions divided by its own time, so that a
// thread that started or stopped late counts for what it did. A cell is a direction, a size and
// a thread count. Every round runs every cell once, the cells in random order, and within a cell
// the library and iconv one right after the other, in random order, so that both sides of a
// ratio see the same load: the library's ratio to iconv is taken within the cell's round, and
// the table gives each figure's median and range over the rounds. When the process may run on at
// least as many cores as the most threads asked for, each thread of a run is pinned to a core of
// its own (the last ones the process may run on, so that a run of few threads keeps off the first
// cores, where other work on a shared machine tends to run); the load average before and after is
// printed beside the table.
//
//     tandem_text_threads [--seconds 0.1] [--rounds 15] [--threads 1,2,4,8]
//
// Run it pinned to as many cores as its most threads (taskset): on a machine shared with other
// work the figures move with the load.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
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

struct Cell {
  Direction direction;
  std::size_t bytes;
  int threads;
  bool operator<(const Cell& o) const {
    return std::tie(direction, bytes, threads) < std::tie(o.direction, o.bytes, o.threads);
  }
};

const char* Utf16Name() { return "UTF-16LE"; }

// The cores the process may run on, the last first.
std::vector<int> AllowedCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cores;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cores;
  for (int core = 0; core < CPU_SETSIZE; ++core) {
    if (CPU_ISSET(core, &set)) cores.push_back(core);
  }
  std::reverse(cores.begin(), cores.end());
  return cores;
}

// The load average of the last minute, as the system reports it ("?" when it cannot be read).
std::string LoadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  if (!(file >> one >> five >> fifteen)) return "?";
  return one + " " + five + " " + fifteen;
}

// One thread's loop: conversions until `stop`, counted; its conversions per second, or a negative
// figure when a conversion gave another text or the thread could not be pinned to `core` (-1:
// not pinned).
double Work(Side side, const Cell& c, const std::string& locale, int core,
            const std::atomic<bool>& go, const std::atomic<bool>& stop, std::atomic<int>& ready) {
  bool right = true;
  if (core >= 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    right = pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
  }
  tandem_bench::ThreadLocale threadLocale(locale.c_str());
  const std::string narrow = TextOfLength(c.bytes);
  const std::u16string wide = TandemUtils::ToWideChar(narrow);
  tandem_bench::IconvPeer toNarrow(kCodeset, Utf16Name());
  tandem_bench::IconvPeer toWide(Utf16Name(), kCodeset);
  const bool toMultiByte = c.direction == Direction::kToMultiByte;
  auto inCodePage = [] { return std::strcmp(tandem_bench::ThreadCodeset(), kCodeset) == 0; };
  // One conversion; whether it gave the expected text.
  auto convert = [&]() -> bool {
    if (side == Side::kLibrary) {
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
  right = right &&
          (toMultiByte ? TandemUtils::ToMultiByte(wide) == narrow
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

// The total conversions per second of one run of `side` in `c`, or a negative figure on a wrong
// result. `cores` are the cores to pin the threads to, one each (empty: not pinned).
double Run(Side side, const Cell& c, const std::string& locale, double seconds,
           const std::vector<int>& cores) {
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::atomic<int> ready{0};
  std::vector<double> rates(static_cast<std::size_t>(c.threads));
  std::vector<std::thread> threads;
  for (int i = 0; i < c.threads; ++i) {
    const int core = cores.empty() ? -1 : cores[static_cast<std::size_t>(i)];
    threads.emplace_back([&, i, core] {
      rates[static_cast<std::size_t>(i)] = Work(side, c, locale, core, go, stop, ready);
    });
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

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// "median (lowest-highest)" of `values` times `scale`.
std::string Figure(const std::vector<double>& values, double scale, const char* format) {
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  char text[96];
  std::snprintf(text, sizeof text, format, Median(values) * scale, *low * scale, *high * scale);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 0.1;
  int rounds = 15;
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
  if (locale.empty()) {
    std::fprintf(stderr, "the ja_JP.EUC-JP locale of the build is missing\n");
    return 1;
  }
  if (rounds < 1 || threadCounts.empty() ||
      std::any_of(threadCounts.begin(), threadCounts.end(), [](int n) { return n < 1; })) {
    std::fprintf(stderr, "usage: %s [--seconds S] [--rounds N] [--threads 1,2,4,8]\n", argv[0]);
    return 2;
  }
  std::sort(threadCounts.begin(), threadCounts.end());
  const std::vector<int> allowed = AllowedCores();
  const bool pinned = static_cast<int>(allowed.size()) >= threadCounts.back();
  const std::vector<int> cores = pinned ? allowed : std::vector<int>();

  std::vector<Cell> cells;
  for (Direction direction : {Direction::kToMultiByte, Direction::kToWideChar}) {
    for (std::size_t bytes : {std::size_t{16}, std::size_t{1024}}) {
      for (int threads : threadCounts) cells.push_back({direction, bytes, threads});
    }
  }
  const std::string loadBefore = LoadAverage();
  std::map<Cell, std::vector<double>> library, iconv, ratios;
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < rounds; ++round) {
    std::shuffle(cells.begin(), cells.end(), random);
    for (const Cell& c : cells) {
      const bool libraryFirst = (random() & 1) != 0;
      double rate[2];
      for (int i = 0; i < 2; ++i) {
        const Side side = (i == 0) == libraryFirst ? Side::kLibrary : Side::kIconv;
        rate[side == Side::kLibrary ? 0 : 1] = Run(side, c, locale, seconds, cores);
      }
      if (rate[0] < 0 || rate[1] < 0) {
        std::fprintf(stderr, "a conversion gave another text, or a thread could not be pinned\n");
        return 1;
      }
      library[c].push_back(rate[0]);
      iconv[c].push_back(rate[1]);
      ratios[c].push_back(rate[0] / rate[1]);
    }
  }
  const std::string loadAfter = LoadAverage();

  std::string coreList;
  for (auto core = allowed.rbegin(); core != allowed.rend(); ++core) {
    coreList += (coreList.empty() ? "" : ",") + std::to_string(*core);
  }
  std::printf("%d rounds of %.2f s a run; %s; load average (1, 5, 15 min) %s before, %s after\n\n",
              rounds, seconds,
              pinned ? ("each thread on a core of its own, the last of cores " + coreList).c_str()
                     : ("threads not pinned (fewer cores than threads: " + coreList + ")").c_str(),
              loadBefore.c_str(), loadAfter.c_str());
  std::printf(
      "| Direction, size | Threads | Library, M conversions/s: median (range) | iconv per "
      "thread, M conversions/s: median (range) | Library / iconv: median (range) | Library "
      "speed-up on %d thread%s |\n|---|---|---|---|---|---|\n",
      threadCounts.front(), threadCounts.front() == 1 ? "" : "s");
  int below = 0;
  int lessWithMore = 0;
  std::sort(cells.begin(), cells.end());
  for (Direction direction : {Direction::kToMultiByte, Direction::kToWideChar}) {
    for (std::size_t bytes : {std::size_t{16}, std::size_t{1024}}) {
      const char* name = direction == Direction::kToMultiByte ? "to_multibyte" : "to_widechar";
      const double base = Median(library[{direction, bytes, threadCounts.front()}]);
      double previous = 0;
      for (int threads : threadCounts) {
        const Cell c{direction, bytes, threads};
        const double median = Median(library[c]);
        const double ratio = Median(ratios[c]);
        if (threads > 1 && ratio < 0.895) ++below;
        if (median < previous) ++lessWithMore;
        previous = median;
        std::printf("| %s/euc-jp/%s | %d | %s | %s | %s | %.2f |\n", name,
                    bytes == 16 ? "16B" : "1KB", threads,
                    Figure(library[c], 1e-6, "%.3g (%.3g-%.3g)").c_str(),
                    Figure(iconv[c], 1e-6, "%.3g (%.3g-%.3g)").c_str(),
                    Figure(ratios[c], 1.0, "%.2f (%.2f-%.2f)").c_str(), median / base);
      }
    }
  }
  std::printf(
      "\nMedian ratios below 0.90 on more than one thread: %d; rows where the library's median "
      "throughput falls with more threads: %d\n",
      below, lessWithMore);
  return 0;
}
