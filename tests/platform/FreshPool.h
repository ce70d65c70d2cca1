// Runs a check where the text conversion's descriptor pool has room: in a new run of this test
// program, which GoogleTest's "threadsafe" death-test style starts for it and which runs only
// the current test. The tests before it in this process may have filled the pool, and a code
// page that finds it full gets no entry, so no table and no ASCII copy.
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tandem_test {

// Runs `check` (no arguments, GoogleTest assertions inside) in that new run, which holds only
// what this test converted before the call; the test fails with the messages of the assertions
// of `check` that failed there.
template <class Check>
void ExpectWithRoomInThePool(Check check) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::testing::TestPartResultArray results;
        {
          const ::testing::ScopedFakeTestPartResultReporter reporter(
              ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
          check();
        }
        bool failed = false;
        for (int i = 0; i < results.size(); ++i) {
          const ::testing::TestPartResult& result = results.GetTestPartResult(i);
          if (!result.failed()) continue;
          failed = true;
          std::fprintf(stderr, "%s:%d: %s\n",
                       result.file_name() != nullptr ? result.file_name() : "?",
                       result.line_number(), result.message());
        }
        std::_Exit(failed ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "^$");
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace tandem_test
