// Built into every test program: after each test, plain TEST() cases included, a secret value
// that any stand-in received must not have reached a trace message. Listeners' test-end events
// run in reverse order of registration, so this check runs before the result is printed and a
// leak shows as the test's own failure.
#include <gtest/gtest.h>

#include "standins/TraceControl.h"

namespace {

class SecretLeakListener : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { standins::trace::ClearSecretLeaks(); }

  void OnTestEnd(const ::testing::TestInfo&) override {
    for (const auto& leak : standins::trace::SecretLeaks()) {
      ADD_FAILURE() << "a secret value reached a " << standins::trace::LevelName(leak.level)
                    << " trace message (text withheld)";
    }
    standins::trace::ClearSecretLeaks();
  }
};

[[maybe_unused]] const bool kRegistered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new SecretLeakListener);
  return true;
}();

}  // namespace
