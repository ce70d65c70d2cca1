// Text conversion from many threads at once: the shared descriptors are never used by two
// conversions together, and a conversion that fails part-way leaves no shift state to another
// thread's text.
#include <gtest/gtest.h>
#include <iconv.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "TandemUtils/support/CodePageProbes.h"
#include "TandemUtils/support/TandemError.h"
#include "TandemUtils/support/TextConversion.h"

namespace {

using TandemUtils::ToMultiByte;
using TandemUtils::ToWideChar;

TEST(TextConversionThreads, ConcurrentConversionsEachGetTheirOwnDescriptor) {
  // More threads than an entry has idle places (16), so that descriptors also go through the
  // other places and the spare list.
  constexpr int kThreads = 24;
  constexpr int kRounds = 200;
  const std::u16string latin = u"Caf\u00e9 M\u00fcller " + std::u16string(200, u'x');
  const std::u16string japanese = u"\u65E5\u672C\u8A9E abc \u65E5\u672C";
  const std::string latinBytes = ToMultiByte(latin, "ISO-8859-1");
  const std::string japaneseBytes = ToMultiByte(japanese, "ISO-2022-JP");

  std::vector<int> failures(kThreads, 0);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        failures[t] += ToMultiByte(latin, "ISO-8859-1") != latinBytes;
        failures[t] += ToWideChar(latinBytes, "ISO-8859-1") != latin;
        failures[t] += ToMultiByte(japanese, "ISO-2022-JP") != japaneseBytes;
        failures[t] += ToWideChar(japaneseBytes, "ISO-2022-JP") != japanese;
        // Fails in the middle of a shift; the descriptor must go back in its initial state.
        try {
          ToMultiByte(u"\u65E5\u00E9", "ISO-2022-JP");
          ++failures[t];
        } catch (const TandemUtils::ConversionError&) {
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

TEST(TextConversionThreads, ThreadsThatFillThePoolAtOnceProbeEachEntryOnce) {
  // Many threads meet code pages new to the process at the same moment, more than the pool
  // holds: each entry is probed once, by the thread that makes it, and every text converts. In
  // a child process, whose full pool no other test sees.
  EXPECT_EXIT(
      {
        constexpr int kThreads = 8;
        std::vector<std::string> codePages;
        for (int part : {2, 3, 4, 5, 7, 9, 10, 13, 14, 15, 16}) {
          codePages.push_back("ISO-8859-" + std::to_string(part));
        }
        for (int page = 1250; page <= 1258; ++page)
          codePages.push_back("CP" + std::to_string(page));
        for (const char* name : {"KOI8-R", "KOI8-U", "IBM437", "IBM850", "IBM852", "IBM866",
                                 "MACINTOSH", "EUC-JP", "GBK", "BIG5", "EUC-KR"}) {
          codePages.emplace_back(name);
        }
        // glibc loads a converter's module at the first open descriptor and may unload it at
        // the last close, in its dynamic loader, whose locks ThreadSanitizer does not see; the
        // modules stay loaded here, so that the threads meet only the pool's own locking.
        std::vector<iconv_t> keepLoaded;
        for (const std::string& codeset : codePages) {
          keepLoaded.push_back(iconv_open(codeset.c_str(), TandemUtils::kNativeUtf16));
          keepLoaded.push_back(iconv_open(TandemUtils::kNativeUtf16, codeset.c_str()));
        }
        std::vector<int> failures(kThreads, 0);
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
          threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int round = 0; round < 3; ++round) {
              for (std::size_t i = 0; i < codePages.size(); ++i) {
                const std::string& codeset =
                    codePages[(i + static_cast<std::size_t>(t)) % codePages.size()];
                failures[t] += ToWideChar("plain text", codeset.c_str()) != u"plain text";
                failures[t] += ToMultiByte(u"plain text", codeset.c_str()) != "plain text";
              }
            }
          });
        }
        for (auto& thread : threads) thread.join();
        for (iconv_t cd : keepLoaded) {
          if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
        }
        std::string problems;
        for (int t = 0; t < kThreads; ++t) {
          if (failures[t] != 0) problems += "thread " + std::to_string(t) + " failed; ";
        }
        if (const std::size_t probes = TandemUtils::CodePageProbeCount();
            probes > 2 * TandemUtils::kDescriptorPoolEntries) {
          problems += std::to_string(probes) + " probes; ";
        }
        std::fputs(problems.c_str(), stderr);
        std::_Exit(problems.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

// What went wrong when threads on two cores (one when the process may run on one only) convert
// at once: the body of the test below, in its child process.
std::string ProblemsOfThreadsOnTwoCores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof allowed, &allowed);
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int core = 0, taken = 0; core < CPU_SETSIZE && taken < 2; ++core) {
    if (CPU_ISSET(core, &allowed)) {
      CPU_SET(core, &two);
      ++taken;
    }
  }
  sched_setaffinity(0, sizeof two, &two);
  constexpr int kThreads = 12;
  constexpr int kRounds = 60;
  // Long enough that a time slice often ends inside a conversion.
  std::u16string text;
  while (text.size() < 6000) text += u"\u65E5\u672C\u8A9E\u306E\u30C6\u30AD\u30B9\u30C8 12; ";
  const std::string bytes = ToMultiByte(text, "EUC-JP");
  std::vector<int> failures(kThreads, 0);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        failures[t] += ToMultiByte(text, "EUC-JP") != bytes;
        failures[t] += ToWideChar(bytes, "EUC-JP") != text;
        failures[t] += ToWideChar("plain", "EUC-JP") != u"plain";
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // A code page iconv does not know gets an entry all the same; its conversion fails and
  // leaves no place held.
  try {
    ToWideChar("text", "NO-SUCH-CODE-PAGE");
    failures[0] += 1;
  } catch (const TandemUtils::ConversionError&) {
  }
  std::string problems;
  for (int t = 0; t < kThreads; ++t) {
    if (failures[t] != 0) problems += "thread " + std::to_string(t) + " failed; ";
  }
  const TandemUtils::PoolCounts counts = TandemUtils::DescriptorPoolCounts();
  if (counts.opened == 0 || counts.idle != counts.opened || counts.held != 0) {
    problems += "opened " + std::to_string(counts.opened) + ", idle " +
                std::to_string(counts.idle) + ", held " + std::to_string(counts.held);
  }
  return problems;
}

TEST(TextConversionThreads, ConversionsThatMeetOnACoreGiveEveryDescriptorBack) {
  // Six threads a core: a conversion preempted in the middle holds its core's idle place, so the
  // others there take and give back through the other places, passing over the place the other
  // core's conversion holds, and through the spares. Once they are done, every descriptor the
  // pool opened is idle in it again and no place is held. In a child process, whose pool no
  // other test has used.
  EXPECT_EXIT(
      {
        const std::string problems = ProblemsOfThreadsOnTwoCores();
        std::fputs(problems.c_str(), stderr);
        std::_Exit(problems.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
