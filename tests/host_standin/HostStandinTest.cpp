// The stand-in host's own contracts that the library relies on: the profile reader's defaults
// and the notification hub's delivery rules.
#include <gmock/gmock.h>
#include <sqlite3.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "TandemUtils/platform/CNotify.h"
#include "TandemUtils/platform/DBManager.h"
#include "TandemUtils/platform/DBPreferences.h"
#include "TandemUtils/platform/HostEnvironment.h"
#include "TandemUtils/platform/HostSecurity.h"
#include "standins/HostControl.h"
#include "support/ScratchDir.h"
#include "support/TandemTest.h"

namespace {

using namespace tandem_test;

class ProfileReaderTest : public TandemTest {
 protected:
  ScratchDir m_dir{"tandem-profile"};
};

TEST_F(ProfileReaderTest, AnswersTheValueOrTheDefault) {
  const struct {
    const char* name;
    const char* content;  // nullptr: no file
    uint32_t expected;
  } cases[] = {
      {"no file", nullptr, 7},
      {"value", "[MISC]\nAUTH_TOKENS_FROM_FILE=0\n", 0},
      {"names without case, blanks around", "[ misc ]\n  auth_tokens_from_file = 42 \n", 42},
      {"other section", "[OTHER]\nAUTH_TOKENS_FROM_FILE=0\n", 7},
      {"key missing", "[MISC]\nSOMETHING_ELSE=0\n", 7},
      {"not a number", "[MISC]\nAUTH_TOKENS_FROM_FILE=zero\n", 7},
      {"trailing text", "[MISC]\nAUTH_TOKENS_FROM_FILE=0x\n", 7},
      {"empty value", "[MISC]\nAUTH_TOKENS_FROM_FILE=\n", 7},
      {"key in a later section", "[A]\nX=1\n[MISC]\nAUTH_TOKENS_FROM_FILE=3\n", 3},
  };
  for (const auto& c : cases) {
    const std::filesystem::path file = m_dir / "settings.dat";
    std::filesystem::remove(file);
    if (c.content != nullptr) std::ofstream(file) << c.content;
    EXPECT_EQ(_UtilGetPrivateProfileInt("MISC", "AUTH_TOKENS_FROM_FILE", 7, file.string().c_str(),
                                        "test", __LINE__),
              c.expected)
        << c.name;
  }
}

// A subscriber whose handler runs a test-given action.
class Subscriber : public CNotify<CNotifyDataOpenSystem> {
 public:
  explicit Subscriber(int& calls) : m_calls(calls) {}
  void OnNotify(const CNotifyDataOpenSystem*) override {
    ++m_calls;
    // A copy, so the action may destroy this subscriber; nothing of it is touched afterwards.
    if (auto action = onNotify) action();
  }
  std::function<void()> onNotify;

 private:
  int& m_calls;
};

class HubTest : public TandemTest {};

TEST_F(HubTest, SubscriberDestroyedDuringDeliveryIsNotCalledAgain) {
  int firstCalls = 0;
  int secondCalls = 0;
  auto first = std::make_unique<Subscriber>(firstCalls);
  auto second = std::make_unique<Subscriber>(secondCalls);
  // The first destroys itself and the second before the second's turn.
  first->onNotify = [&] {
    second.reset();
    first.reset();
  };
  standins::host::Deliver(NotificationKind::CompanyFileOpened, nullptr);
  EXPECT_EQ(firstCalls, 1);
  EXPECT_EQ(secondCalls, 0);
  EXPECT_EQ(standins::host::SubscriberCount(NotificationKind::CompanyFileOpened), 0u);
}

TEST_F(HubTest, SubscriberAddedDuringDeliveryWaitsForTheNext) {
  int calls = 0;
  int addedCalls = 0;
  std::unique_ptr<Subscriber> added;
  Subscriber subscriber(calls);
  subscriber.onNotify = [&] {
    if (!added) added = std::make_unique<Subscriber>(addedCalls);
  };
  standins::host::Deliver(NotificationKind::CompanyFileOpened, nullptr);
  EXPECT_EQ(addedCalls, 0);
  standins::host::Deliver(NotificationKind::CompanyFileOpened, nullptr);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(addedCalls, 1);
}

TEST_F(HubTest, ObjectBuiltAtADestroyedSubscribersAddressIsNotMistakenForIt) {
  int triggerCalls = 0;
  int doomedCalls = 0;
  int replacementCalls = 0;
  Subscriber trigger(triggerCalls);
  auto doomed = std::make_unique<Subscriber>(doomedCalls);  // its turn comes after the trigger's
  std::unique_ptr<Subscriber> replacement;
  const void* doomedAddress = doomed.get();
  trigger.onNotify = [&] {
    doomed.reset();
    // The allocator usually hands the freed block straight back: a new subscriber at the
    // address whose turn in this delivery is still to come.
    replacement = std::make_unique<Subscriber>(replacementCalls);
  };
  standins::host::Deliver(NotificationKind::CompanyFileOpened, nullptr);
  EXPECT_EQ(triggerCalls, 1);
  EXPECT_EQ(doomedCalls, 0);
  EXPECT_EQ(replacementCalls, 0) << (replacement.get() == doomedAddress ? "same address" : "");
}

TEST_F(HubTest, AnErrorASubscriberLetsIntoTheDeliveryGoesToTheHandlerAndDeliveryGoesOn) {
  int raisingCalls = 0;
  int laterCalls = 0;
  Subscriber raising(raisingCalls);
  Subscriber later(laterCalls);
  raising.onNotify = [] { throw std::runtime_error("subscriber fault"); };
  std::vector<std::string> reports;
  standins::host::SetDeliveryErrorHandler(
      [&](const std::string& subscriber, const std::string& error) {
        reports.push_back(subscriber + " | " + error);
      });
  standins::host::Deliver(NotificationKind::CompanyFileOpened, nullptr);
  standins::host::SetDeliveryErrorHandler({});
  EXPECT_EQ(raisingCalls, 1);
  EXPECT_EQ(laterCalls, 1);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0],
            "(anonymous namespace)::Subscriber (opened) | std::runtime_error: subscriber fault");
}

class CompanyFileTest : public TandemTest {
 protected:
  ScratchDir m_dir{"tandem-company-file"};
};

// The constructor raises after SQLite opened the file; the connection must not stay behind.
TEST_F(CompanyFileTest, AFileThatIsNotACompanyFileIsRefusedAndLeavesNothingOpen) {
  const std::filesystem::path file = m_dir / "passwd";
  {
    std::ofstream out(file);
    for (int i = 0; i < 100; ++i) out << "user" << i << ":x:1000:1000::/home/user:/bin/sh\n";
  }
  // SQLite's first use sets up memory that stays; take it before measuring.
  standins::host::OpenCompanyFile(":memory:");
  standins::host::CloseCompanyFile();
  const sqlite3_int64 before = sqlite3_memory_used();
  EXPECT_THROW(standins::host::OpenCompanyFile(file.string()), std::runtime_error);
  EXPECT_FALSE(standins::host::IsCompanyFileOpen());
  EXPECT_EQ(sqlite3_memory_used(), before);
}

// A junk fault really leaves its text in the outputs, so the library's tests against it show
// that the library ignores leftovers rather than that there were none.
TEST_F(CompanyFileTest, AJunkFaultWritesItsTextIntoTheOutputsAndFails) {
  using standins::FaultKind;
  standins::host::OpenCompanyFile(":memory:");
  standins::host::PutSysEntry(SysInfoTag::CompanyFileName, "Acme Ltd");
  ASSERT_TRUE(DBPreferences::SetUserDBPreference(TString("ENTRY"), TString("stored")).Succeeded());

  standins::host::Faults().Arm({"GetSysEntry", FaultKind::kFailWithJunk, 0, false, "Leftover"});
  char area[256];
  std::memset(area, 'x', sizeof area - 1);
  area[sizeof area - 1] = '\0';
  EXPECT_TRUE(DBManager::GetActiveFileMgr()
                  ->GetSysEntry(SysInfoTag::CompanyFileName, area, sizeof area)
                  .Failed());
  EXPECT_STREQ(area, "Leftover");

  standins::host::Faults().Arm(
      {"GetUserDBPreference", FaultKind::kFailWithJunk, 0, false, "leftover"});
  TString value;
  EXPECT_TRUE(DBPreferences::GetUserDBPreference(TString("ENTRY"), value).Failed());
  EXPECT_STREQ(value.c_str(), "leftover");
  standins::host::CloseCompanyFile();
}

class ResetTest : public TandemTest {};

// Every answer a test can change is its default again after Reset, so that no test's setting
// reaches the next one.
TEST_F(ResetTest, PutsEveryAnswerBackToItsDefault) {
  using namespace standins::host;
  SetCurrentUser(7);
  SetAdminAnswers(0, 0);
  SetVersion(COrlaSysVersion{9, 8, 7, 6});
  SetStartupDir(std::string("/elsewhere/"));
  SetIdentityManagerKey(std::vector<unsigned char>(3, 0x4B));
  SetKeyLengthOverride(-1);
  Reset();
  EXPECT_EQ(GetCurrentUserID(), 1);
  EXPECT_EQ(CurrentUserIsAdminUser(), 1);
  EXPECT_EQ(StaleRecord(), 1);
  EXPECT_EQ(GetCurrentSystemVersion().majorVersion, 1);
  EXPECT_STREQ(GetStartupDir(), "/");
  EXPECT_EQ(GetOrlaIdentityManagerEncryptionKeyLength(), 0) << "no key after Reset";
  // The length comes from the key again, not from the override set before Reset.
  SetIdentityManagerKey(std::vector<unsigned char>(16, 0x5A));
  EXPECT_EQ(GetOrlaIdentityManagerEncryptionKeyLength(), 16);
}

}  // namespace
