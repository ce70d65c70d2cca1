// A fuzz-only installer module: "ReadOauthData" answers whatever block and result the token
// record fuzz target set last, after checking that the request it received is the one the
// token store must send (the expected licence number, the flag 1, and a block that holds
// nothing but the user id followed by zero bytes). The target loads this module too, so both
// share its state.
//
// The entries are defined against the installer library's header, as the library calls them:
// a call through a pointer of another function type is undefined, and the sanitizers of this
// build check for it.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "TandemUtils/platform/InstallerLibrary.h"

#define ANSWERING_ENTRY extern "C" __attribute__((visibility("default")))

namespace {

constexpr std::size_t kFieldSize = DataSyncUtils::OauthDetails::FIELD_SIZE;
constexpr std::size_t kBlockSize = sizeof(DataSyncUtils::OauthDetails);

struct AnswerState {
  unsigned char block[kBlockSize] = {};
  int result = 0;
  char license[kFieldSize] = {};
  char user[kFieldSize] = {};
  int readCalls = 0;
  char problem[128] = {};  // empty while every request was as expected
};

AnswerState& State() {
  static AnswerState state;
  return state;
}

void CopyText(char (&to)[kFieldSize], const char* text) {
  std::memset(to, 0, sizeof to);
  std::strncpy(to, text, sizeof to - 1);
}

void NoteProblem(const char* problem) {
  AnswerState& state = State();
  if (state.problem[0] == '\0') {
    std::snprintf(state.problem, sizeof state.problem, "%s", problem);
  }
}

}  // namespace

// Sets the next answer of "ReadOauthData" and what its request must hold; forgets earlier calls.
ANSWERING_ENTRY void AnsweringInstallerSet(const unsigned char* block, int result,
                                           const char* license, const char* user) {
  AnswerState& state = State();
  std::memcpy(state.block, block, kBlockSize);
  state.result = result;
  CopyText(state.license, license);
  CopyText(state.user, user);
  state.readCalls = 0;
  state.problem[0] = '\0';
}

// "ReadOauthData" calls since the last AnsweringInstallerSet.
ANSWERING_ENTRY int AnsweringInstallerReadCalls() { return State().readCalls; }

// The first thing wrong with a request since the last AnsweringInstallerSet; empty when none.
ANSWERING_ENTRY const char* AnsweringInstallerProblem() { return State().problem; }

INSTALLER_LIBRARY_ENTRY int Initialize(const char*) { return 1; }

INSTALLER_LIBRARY_ENTRY int ReadOauthData(const char* license, DataSyncUtils::OauthDetails* details,
                                          unsigned char flag) {
  AnswerState& state = State();
  ++state.readCalls;
  if (license == nullptr || std::strcmp(license, state.license) != 0) {
    NoteProblem("the request names another licence number");
  }
  if (flag != 1) {
    NoteProblem("the request's flag is not 1");
  }
  if (details == nullptr) {
    NoteProblem("the request has no record");
    return 0;
  }
  auto* record = reinterpret_cast<unsigned char*>(details);
  // The user id, then zero bytes to the end of the block.
  const std::size_t userLength = std::strlen(state.user);
  if (std::memcmp(record, state.user, userLength) != 0) {
    NoteProblem("the request's first field is not the user id");
  }
  for (std::size_t i = userLength; i < kBlockSize; ++i) {
    if (record[i] != 0) {
      NoteProblem("the request's block is not zero after the user id");
      break;
    }
  }
  std::memcpy(record, state.block, kBlockSize);
  return state.result;
}
