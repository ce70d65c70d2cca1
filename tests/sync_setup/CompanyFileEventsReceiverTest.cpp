// The armed hook: subscriptions, the two handlers, and errors while subscribing.
#include "TandemUtils/sync_setup/CompanyFileEventsReceiver.h"

#include <gmock/gmock.h>

#include "TandemUtils/sync_setup/CompanyFileSyncStarter.h"
#include "support/TandemTest.h"

namespace {

using DataSyncUtils::CompanyFileSyncStarter;
using standins::FaultKind;
using standins::FaultRule;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using namespace tandem_test;

constexpr auto kOpened = NotificationKind::CompanyFileOpened;
constexpr auto kClosing = NotificationKind::CompanyFileClosing;

// A subscriber of the test's own, to show that a delivery goes on past the receiver.
class CountingSubscriber : public CNotify<CNotifyDataOpenSystem> {
 public:
  void OnNotify(const CNotifyDataOpenSystem*) override { ++calls; }
  int calls = 0;
};

// Every test works on the one starter that Instance() returns, so whatever a test arms or hands
// over would outlive it. Subscriptions are therefore measured against counts taken at set-up, and
// tear-down must bring them back to those counts.
class HookTest : public TandemTest {
 protected:
  void SetUp() override {
    TandemTest::SetUp();
    // Read after the base SetUp has reset the host, so the baseline holds only subscriptions that
    // exist before the test arms anything.
    m_baseOpened = standins::host::SubscriberCount(kOpened);
    m_baseClosing = standins::host::SubscriberCount(kClosing);
  }
  void TearDown() override {
    // Clearing comes before closing, so the starter is already unarmed when the file closes. The
    // counts are compared before the base TearDown, whose host reset would come too early for
    // them.
    Starter().ClearSyncSetupInformation();
    if (standins::host::IsCompanyFileOpen()) standins::host::CloseCompanyFile();
    EXPECT_EQ(standins::host::SubscriberCount(kOpened), m_baseOpened);
    EXPECT_EQ(standins::host::SubscriberCount(kClosing), m_baseClosing);
    TandemTest::TearDown();
  }
  static CompanyFileSyncStarter& Starter() { return CompanyFileSyncStarter::Instance(); }
  // The difference is unsigned: a count below the baseline wraps to a huge number and so still
  // fails a comparison with 0 or 1.
  std::size_t Opened() const { return standins::host::SubscriberCount(kOpened) - m_baseOpened; }
  std::size_t Closing() const { return standins::host::SubscriberCount(kClosing) - m_baseClosing; }
  void HandOver() {
    auto creds = std::make_shared<OAuthCredentials>();
    // Both values go through Secret(), so the base TearDown fails the test if either one appears
    // in a captured trace message.
    creds->AccessKey(Secret(std::u16string(u"hook-access-key")));
    Starter().SetSyncParameters(creds, Secret(std::u16string(u"hook-realm")));
  }

  std::size_t m_baseOpened = 0;
  std::size_t m_baseClosing = 0;
};

TEST_F(HookTest, ArmingTwiceLeavesOneSubscriptionEach) {
  Starter().StartSetupForCompanyFileAtFileOpen();
  Starter().StartSetupForCompanyFileAtFileOpen();
  EXPECT_EQ(Opened(), 1u);
  EXPECT_EQ(Closing(), 1u);
  HandOver();
  OpenCompanyFile();
  // One open must give one setup request; a receiver left over from the first arming would show
  // here as a second.
  EXPECT_EQ(standins::sync_client::SetupRequests().size(), 1u);
  EXPECT_TRUE(Starter().IsArmedForFileOpen());
}

TEST_F(HookTest, OpenedWithoutParametersDoesNothing) {
  Starter().StartSetupForCompanyFileAtFileOpen();
  // Delivers the notification directly with null data, then again through a real open; neither may
  // log, construct a client or unarm the hook.
  standins::host::Deliver(kOpened, nullptr);
  OpenCompanyFile();
  EXPECT_THAT(Messages(), IsEmpty());
  EXPECT_EQ(standins::sync_client::Constructions(), 0u);
  EXPECT_TRUE(Starter().IsArmedForFileOpen());
}

TEST_F(HookTest, RefusedAttemptLeavesItArmedAndCloseUnarms) {
  HandOver();
  Starter().StartSetupForCompanyFileAtFileOpen();
  standins::host::SetAdminAnswers(1, 0);  // not allowed to set up
  OpenCompanyFile();
  EXPECT_EQ(Messages().back(), Error(u"Company file is not ready for Sync. Cannot start Sync."));
  EXPECT_TRUE(Starter().IsArmedForFileOpen());

  // Closing runs the closing handler, which destroys its own receiver.
  standins::host::CloseCompanyFile();
  EXPECT_FALSE(Starter().IsArmedForFileOpen());
  EXPECT_EQ(Opened(), 0u);
  EXPECT_EQ(Closing(), 0u);

  // The parameters went with it: a later open, even re-armed, starts nothing.
  standins::trace::Clear();
  // Setting up is allowed again, so a refusal cannot be the reason why the next open starts
  // nothing.
  standins::host::SetAdminAnswers(1, 1);
  Starter().StartSetupForCompanyFileAtFileOpen();
  OpenCompanyFile();
  EXPECT_THAT(Messages(), IsEmpty());
  EXPECT_EQ(standins::sync_client::Constructions(), 0u);
}

TEST_F(HookTest, ClearingDirectlyEndsBothSubscriptions) {
  Starter().StartSetupForCompanyFileAtFileOpen();
  Starter().ClearSyncSetupInformation();
  EXPECT_EQ(Opened(), 0u);
  EXPECT_EQ(Closing(), 0u);
  // Parameters are present this time, so only the ended subscriptions can keep the open from
  // constructing a client.
  HandOver();
  OpenCompanyFile();
  EXPECT_EQ(standins::sync_client::Constructions(), 0u);
}

TEST_F(HookTest, EscapingErrorIsLoggedOnceAndDeliveryGoesOn) {
  HandOver();
  Starter().StartSetupForCompanyFileAtFileOpen();
  // A local of the test body, so it is destroyed before TearDown compares the subscription counts.
  CountingSubscriber later;  // subscribed after the receiver
  standins::sync_client::Faults().Arm(FaultRule{"Dispose", FaultKind::kRaise});
  OpenCompanyFile();

  auto messages = Messages();
  // Stops the test here when nothing was logged, because back() on an empty vector is undefined.
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().level, Level::kError);
  EXPECT_THAT(standins::trace::ToUtf8(messages.back().text),
              StartsWith("Error while StartSetupForCompanyFileNow. Exception: "
                         "standins::InjectedError: injected fault in client.Dispose"));
  EXPECT_EQ(later.calls, 1);
  // With no raise recorded by the host, the injected error must have been caught before it left
  // the receiver's handler.
  EXPECT_EQ(standins::CallJournal::Global().Count("host", "SubscriberRaised"), 0u);
}

TEST_F(HookTest, SubscriptionErrorReachesTheCallerAndLeavesNoReceiver) {
  // 0 makes the first subscription of the new receiver fail. 1 lets the first succeed and fails
  // the second, so the one already made has to be undone for both counts to return to 0.
  for (int failingSubscription : {0, 1}) {
    SCOPED_TRACE(failingSubscription == 0 ? "opened base fails" : "closing base fails");
    Starter().StartSetupForCompanyFileAtFileOpen();  // an old receiver, destroyed first
    // Armed only after the old receiver has subscribed, so that its two subscriptions neither hit
    // the fault nor count towards it.
    standins::host::Faults().Arm(
        FaultRule{"NotificationHubSubscribe", FaultKind::kRaise, failingSubscription});
    EXPECT_THROW(Starter().StartSetupForCompanyFileAtFileOpen(), standins::InjectedError);
    EXPECT_FALSE(Starter().IsArmedForFileOpen());
    EXPECT_EQ(Opened(), 0u);
    EXPECT_EQ(Closing(), 0u);
    // The next round starts by arming a receiver that must succeed, so no fault may remain from
    // this one.
    standins::host::Faults().Reset();
  }
}

}  // namespace
