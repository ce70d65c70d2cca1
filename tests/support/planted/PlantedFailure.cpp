// A program that fails on purpose, to show what the Windows emulator (cmake/windows/wine-run.sh)
// reports of a failure: with --at-once it ends with status 7 before GoogleTest starts, saying
// nothing; otherwise GoogleTest runs one test, which fails.
#include <gtest/gtest.h>

#include <cstring>

TEST(PlantedFailure, FailsOnPurpose) { FAIL() << "a planted failure"; }

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--at-once") == 0) return 7;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
