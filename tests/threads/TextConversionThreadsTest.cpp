// Text conversion from many threads at once: the shared descriptors are never used by two
// conversions together, and a conversion that fails part-way leaves no shift state to another
// thread's text.
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "TandemUtils/support/TandemError.h"
#include "TandemUtils/support/TextConversion.h"

namespace {

using TandemUtils::ToMultiByte;
using TandemUtils::ToWideChar;

TEST(TextConversionThreads, ConcurrentConversionsEachGetTheirOwnDescriptor) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 400;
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

}  // namespace
