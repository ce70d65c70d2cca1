// Built into every test program: when TANDEM_TEST_STARTED_FILE names a file, the program creates
// it as GoogleTest starts its run. The Windows programs' emulator (cmake/windows/wine-run.sh)
// sets it, so that a program that fails without a word can be told apart: one that never got as
// far as GoogleTest (Wine could not start it, or it died on its way there) from one that did.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

class ProgramStartListener : public ::testing::EmptyTestEventListener {
  void OnTestProgramStart(const ::testing::UnitTest&) override {
    const char* file = std::getenv("TANDEM_TEST_STARTED_FILE");
    if (file == nullptr || *file == '\0') return;
    if (std::FILE* started = std::fopen(file, "wb")) std::fclose(started);
  }
};

[[maybe_unused]] const bool kRegistered = [] {
  ::testing::UnitTest::GetInstance()->listeners().Append(new ProgramStartListener);
  return true;
}();

}  // namespace
