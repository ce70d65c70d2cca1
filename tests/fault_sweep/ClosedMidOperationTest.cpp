// A company file that the host closes while an operation is still working on it. The close is
// triggered from inside the operation, by the trace logger's sink on one of the operation's own
// messages, so it lands at a known step: the operation goes on with a manager that now reports
// failure for everything.
#include <gmock/gmock.h>

#include <memory>
#include <string>

#include "TandemUtils/support/TextConversion.h"
#include "TandemUtils/sync_setup/CompanyFileSyncStarter.h"
#include "fault_sweep/FaultSweep.h"
#include "standins/HostControl.h"
#include "standins/SyncClientControl.h"
#include "standins/TraceControl.h"

namespace fault_sweep {
namespace {

using DataSyncUtils::CompanyFileSyncStarter;
using tandem_test::Error;
using tandem_test::Info;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ClosedMidOperationTest : public SweepTest {
 protected:
  void SetUp() override {
    SweepTest::SetUp();
    ResetWorld();
  }
  void TearDown() override {
    standins::trace::SetSink({});
    SweepTest::TearDown();
  }

  // The host closes the open company file when `message` is written, once.
  static void CloseWhenLogged(std::u16string message) {
    // The logger calls a copy of the sink, so the flag lives outside it.
    auto closed = std::make_shared<bool>(false);
    standins::trace::SetSink(
        [message = std::move(message), closed](const standins::trace::Message& written) {
          if (!*closed && written.text == message) {
            *closed = true;
            standins::host::CloseCompanyFile();
          }
        });
  }

  static std::size_t IntoDelivery() {
    return standins::CallJournal::Global().Count("host", "SubscriberRaised");
  }
};

// The attempt was started by the armed hook, so the close also clears the hook and destroys the
// receiver whose opened handler is still running.
TEST_F(ClosedMidOperationTest, SetupAttemptEndsAtTheSyncUserAndSendsNothing) {
  const std::string path = (Scratch() / "closing.tcf").string();
  standins::host::OpenCompanyFile(path);
  standins::host::PutSysEntry(SysInfoTag::CompanyFileName, kCompanyName);
  CompanyFileSyncStarter::Instance().SetSyncParameters(PrimaryCredentials(), Realm());
  CompanyFileSyncStarter::Instance().StartSetupForCompanyFileAtFileOpen();
  standins::trace::Clear();
  CloseWhenLogged(u"Tandem Started.");

  standins::host::Deliver(NotificationKind::CompanyFileOpened, nullptr);

  EXPECT_FALSE(standins::host::IsCompanyFileOpen());
  EXPECT_THAT(Messages(),
              ElementsAre(Info(u"Just before starting Tandem."), Info(u"Tandem Started."),
                          Error(u"GetCompanyInformation error: Failed to retrieve Company Name "
                                u"from CF_SYSINFO"),
                          Error(u"Failed to create SyncDBUser")));
  EXPECT_THAT(standins::sync_client::SetupRequests(), IsEmpty());
  EXPECT_EQ(standins::sync_client::LiveClients(), 0u);
  EXPECT_FALSE(CompanyFileSyncStarter::Instance().IsArmedForFileOpen());
  EXPECT_EQ(IntoDelivery(), 0u);
}

// The close delivers its notification to the cache whose save is running: that save finishes
// first, with the file still open, and the outer one meets a closed file for the rest.
TEST_F(ClosedMidOperationTest, IdentitySaveLeavesTheRecordWholeAndForgotten) {
  const std::string path = (Scratch() / "closing.tcf").string();
  UseMode(StorageMode::kTokenStore);
  standins::host::SetStartupDir(Scratch().string() + "/");  // no installer module there
  standins::host::OpenCompanyFile(path);
  BuildCache();
  CloseWhenLogged(u"PAT: Failed load the image.");

  Cache().CacheSyncParameters(TandemUtils::ToWideChar(kPrimaryId), PrimaryCredentials(),
                              u"opaque-primary-4f2a");
  EXPECT_FALSE(standins::host::IsCompanyFileOpen());
  EXPECT_FALSE(Cache().IsLoaded()) << "the closed file's record stays in memory";
  EXPECT_TRUE(standins::host::IdentityManagerKeyCleared());
  EXPECT_EQ(IntoDelivery(), 0u);

  // The next opening of the file finds the identity that was saved.
  standins::trace::SetSink({});
  standins::host::OpenCompanyFile(path);
  EXPECT_EQ(standins::host::Preference(kUser, "NEXA_USER_IDENTITY"), kPrimaryId);
  ASSERT_TRUE(Cache().IsLoaded());
  EXPECT_EQ(Cache().GetRecord()->NexaUserID(), TandemUtils::ToWideChar(kPrimaryId));
}

}  // namespace
}  // namespace fault_sweep
