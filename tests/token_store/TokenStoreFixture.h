// What the token store's suites share: scratch directories, a scoped current directory, and a
// fixture that points the host's start-up directory at the stand-in installer module and its
// record directory at a fresh scratch folder.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "TandemUtils/identity_cache/CPersistentAuthToken.h"
#include "standins/HostControl.h"
#include "standins/InstallerControl.h"
#include "standins/Support.h"
#include "support/ModuleProbe.h"
#include "support/ScratchDir.h"
#include "support/TandemTest.h"

namespace token_store_test {

// Folders holding a module named like the installer library (set by tests.cmake).
inline const std::string kInstallerDir = TOKEN_STORE_INSTALLER_DIR;
inline const std::string kNoEntriesDir = TOKEN_STORE_NO_ENTRIES_DIR;
inline const std::string kInitializeFailsDir = TOKEN_STORE_INITIALIZE_FAILS_DIR;
inline const std::string kAnswersTwoDir = TOKEN_STORE_ANSWERS_TWO_DIR;
inline const std::string kUnterminatedFieldsDir = TOKEN_STORE_UNTERMINATED_FIELDS_DIR;
#if defined(TOKEN_STORE_UNRESOLVED_SYMBOL_DIR)
inline const std::string kUnresolvedSymbolDir = TOKEN_STORE_UNRESOLVED_SYMBOL_DIR;
#endif
inline const std::string kCutCharacterFieldsDir = TOKEN_STORE_CUT_CHARACTER_FIELDS_DIR;
inline const std::string kKeepsRecordAddressDir = TOKEN_STORE_KEEPS_RECORD_ADDRESS_DIR;

inline std::string ModulePath(const std::string& dir) {
  return dir + "/" + tandem_test::kInstallerModuleFile;
}

using tandem_test::ScratchDir;

using tandem_test::CurrentDirectoryScope;

class TokenStoreTest : public tandem_test::TandemTest {
 protected:
  void SetUp() override {
    TandemTest::SetUp();
    standins::installer::Reset();
    UseStartupDir(kInstallerDir);
    standins::host::SetDirectory(BaseDirectory::InstallerData, m_data.Text());
  }
  void TearDown() override {
    standins::installer::Reset();
    TandemTest::TearDown();
  }

  // The host's start-up directory becomes `dir` with a separator at its end.
  static void UseStartupDir(const std::string& dir) { standins::host::SetStartupDir(dir + "/"); }

  // The entries the installer module received, in order.
  static std::vector<std::string> InstallerCalls() {
    std::vector<std::string> calls;
    for (const auto& entry : standins::CallJournal::Global().Entries()) {
      if (entry.source == "installer") calls.push_back(entry.operation);
    }
    return calls;
  }
  static std::vector<std::string> InstallerDetails() {
    std::vector<std::string> details;
    for (const auto& entry : standins::CallJournal::Global().Entries()) {
      if (entry.source == "installer") details.push_back(entry.operation + " " + entry.detail);
    }
    return details;
  }

  // One store's attempt to start, save, read back and remove a record, with what the stand-in
  // wrote to standard error meanwhile.
  struct Attempt {
    bool started = false;
    bool saved = false;
    bool read = false;
    bool removed = false;
    std::string readBack;  // the consumer key read
    std::string said;
  };
  Attempt TryStore() {
    Attempt attempt;
    const std::string value = Secret("the-victims-new-token");
    std::string keySecret, token, tokenSecret, oathId, source;
    ::testing::internal::CaptureStderr();
    {
      DataSyncUtils::CPersistentAuthToken store;
      attempt.started = store.Init();
      attempt.saved = store.SaveAuthTokenToFile("LIC", "victim", value, value, value, value, value);
      attempt.read = store.ReadAuthTokenFromFile("LIC", "victim", attempt.readBack, keySecret,
                                                 token, tokenSecret, oathId, source);
      attempt.removed = attempt.started && store.RemoveAuthTokenFromFile("LIC", "other");
    }
    attempt.said = ::testing::internal::GetCapturedStderr();
    return attempt;
  }
  static void ExpectWorked(const Attempt& attempt) {
    EXPECT_TRUE(attempt.started && attempt.saved && attempt.read && attempt.removed);
    EXPECT_EQ(attempt.readBack, "the-victims-new-token");
    EXPECT_EQ(attempt.said, "");
  }
  // Nothing worked, and standard error names `reason`.
  static void ExpectRefused(const Attempt& attempt, const std::string& reason) {
    EXPECT_FALSE(attempt.started);
    EXPECT_FALSE(attempt.saved);
    EXPECT_FALSE(attempt.read) << "read back " << attempt.readBack;
    EXPECT_THAT(attempt.said, ::testing::HasSubstr(reason));
  }

  ScratchDir m_data;  // the installer library's record directory
};

}  // namespace token_store_test
