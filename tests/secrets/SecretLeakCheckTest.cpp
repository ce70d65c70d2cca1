// The leak check itself: a secret value that a stand-in received and that then reaches a trace
// message is caught, and the simulator withholds such a line and fails.
#include <gmock/gmock.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>

#include "TandemUtils/platform/DBManager.h"
#include "TandemUtils/platform/TraceMessage.h"
#include "support/TandemTest.h"

namespace {

using namespace tandem_test;

class SecretLeakCheckTest : public TandemTest {};

TEST_F(SecretLeakCheckTest, AValueAStandInTookAsSecretIsCaughtInAMessage) {
  OpenCompanyFile();
  TString id;
  TString password;
  ASSERT_TRUE(DBManager::GetActiveFileMgr()->CreateSyncUser(id, password).Succeeded());
  const std::string secret = password.c_str();

  TraceMessage::Info(u"an ordinary message");
  EXPECT_TRUE(standins::trace::SecretLeaks().empty());
  TraceMessage::Error(u"leaking " + std::u16string(secret.begin(), secret.end()));
  ASSERT_EQ(standins::trace::SecretLeaks().size(), 1u);
  EXPECT_EQ(standins::trace::SecretLeaks()[0].level, Level::kError);
  // The journal, which tests print freely, does not repeat the text.
  EXPECT_EQ(standins::CallJournal::Global().Entries().back().detail, "(withheld)");
  standins::trace::ClearSecretLeaks();  // this test's leak was on purpose
}

TEST_F(SecretLeakCheckTest, ShortValuesAreGuardedInPrintedOutputButNotTakenAsTraceLeaks) {
  auto& registry = standins::SecretRegistry::Global();
  registry.Register("12345");
  registry.Register("x");
  TraceMessage::Info(u"version 12345");
  EXPECT_TRUE(standins::trace::SecretLeaks().empty());
  EXPECT_FALSE(registry.Contains("version 12345"));
  EXPECT_TRUE(registry.ContainsAny("version 12345"));
  EXPECT_TRUE(registry.ContainsAny("a x b"));
  EXPECT_FALSE(registry.ContainsAny("version 1234"));
}

// Seconds of work done by this thread: its processor time where the system gives it, so that a
// loaded machine, which delays the thread without giving it more to do, leaves the figure as it
// is; on Windows the clock (of which the check below takes the best of several runs).
double WorkSeconds() {
#if defined(_WIN32)
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
#else
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
#endif
}

// Each check costs the text's length times the number of distinct lengths, not the number of
// values: four times the values and lines take about four times as long, not sixteen. Each size
// is timed five times, in turn with the other, and the fastest run counts: a run that another
// process delayed says nothing of the cost.
TEST_F(SecretLeakCheckTest, CheckingTakesTimeLinearInTheOutput) {
  auto run = [](int count) {
    auto& registry = standins::SecretRegistry::Global();
    registry.Clear();
    const double start = WorkSeconds();
    for (int i = 0; i < count; ++i) {
      const std::string value = "secret-value-" + std::to_string(1000000 + i);
      registry.Register(value);
      EXPECT_TRUE(registry.ContainsAny("pref: " + value + " stored"));
      EXPECT_FALSE(registry.ContainsAny("an ordinary line of output, " + std::to_string(i)));
    }
    registry.Clear();
    return WorkSeconds() - start;
  };
  run(1000);  // warm up
  double small = std::numeric_limits<double>::infinity();
  double large = small;
  for (int attempt = 0; attempt < 5; ++attempt) {
    small = std::min(small, run(4000));
    large = std::min(large, run(16000));
  }
  EXPECT_LT(large, 8 * small + 0.05) << "4000: " << small << " s, 16000: " << large << " s";
}

TEST_F(SecretLeakCheckTest, EveryValueIsFoundWhereverItStands) {
  auto& registry = standins::SecretRegistry::Global();
  const std::string values[] = {"a1", "bb22", "secret\xFFzz", "the-longest-value-here"};
  for (const auto& value : values) registry.Register(value);
  for (const auto& value : values) {
    EXPECT_TRUE(registry.ContainsAny(value)) << value;
    EXPECT_TRUE(registry.ContainsAny("<" + value)) << value;
    EXPECT_TRUE(registry.ContainsAny(value + ">")) << value;
    EXPECT_TRUE(registry.ContainsAny("pre " + value + " post")) << value;
    EXPECT_FALSE(registry.ContainsAny(value.substr(1))) << value;
  }
  EXPECT_FALSE(registry.ContainsAny(""));
  registry.Clear();
}

}  // namespace
