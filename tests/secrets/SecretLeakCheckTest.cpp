// The leak check itself: a secret value that a stand-in received and that then reaches a trace
// message is caught, and the simulator withholds such a line and fails.
#include <gmock/gmock.h>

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

TEST_F(SecretLeakCheckTest, ShortValuesAreNotTakenAsSecrets) {
  standins::SecretRegistry::Global().Register("12345");
  TraceMessage::Info(u"version 12345");
  EXPECT_TRUE(standins::trace::SecretLeaks().empty());
}

}  // namespace
