// Setup attempts: what reaches the sync service, the messages in order, and how every error of
// an attempt is met.
#include "TandemUtils/sync_setup/CompanyFileSyncStarter.h"

#include <gmock/gmock.h>

#include "support/TandemTest.h"

namespace {

using DataSyncUtils::CompanyFileSyncStarter;
using standins::FaultKind;
using standins::FaultRule;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using namespace tandem_test;

// The tests compare these by equality, level and text together, so the wording and spelling here
// must match what the starter writes character for character.
const Message kBeforeTandem = Info(u"Just before starting Tandem.");
const Message kTandemStarted = Info(u"Tandem Started.");
const Message kNotUpgrade = Info(u"Not a FileUgrade Flow - Adding it to Sync Request");
const Message kUpgrade = Info(u"FileUgrade Flow - Adding it to Sync Request");
const Message kBeforeRequest =
    Info(u"Just before sending the company file setup request to Tandem.");
const Message kNotReady = Error(u"Company file is not ready for Sync. Cannot start Sync.");
// Only the start of this message is fixed; the description of the caught error follows it, so the
// tests match it as a prefix and not as a whole message.
const std::u16string kErrorPrefix = u"Error while starting sync. Exception: ";

// Drives the one starter that Instance() hands out. Parameters given to it outlive a test, so
// tear-down has to clear them or the next test would start with this one's credentials and realm.
class StarterTest : public TandemTest {
 protected:
  void SetUp() override {
    TandemTest::SetUp();
    m_credentials = std::make_shared<OAuthCredentials>();
    // Secret() returns the text unchanged and notes it, so the base tear-down can search the
    // captured messages for it. A credential set without it would escape that search.
    m_credentials->AccessKey(Secret(std::u16string(u"access-key-1")));
    m_credentials->AccessKeySecret(Secret(std::u16string(u"access-secret-1")));
    m_credentials->ConsumerKey(Secret(std::u16string(u"consumer-key-1")));
    m_credentials->ConsumerKeySecret(Secret(std::u16string(u"consumer-secret-1")));
    standins::host::SetVersion({27, 1, 2, 3});
  }
  // The order matters: the starter drops its parameters, the clients are counted, and the base
  // tear-down comes last because it scans the messages and then resets the host.
  void TearDown() override {
    Starter().ClearSyncSetupInformation();
    // Every attempt releases its client, whatever happened.
    EXPECT_EQ(standins::sync_client::LiveClients(), 0u);
    // The host makes the sync user during the attempt, so its password can't be registered up
    // front. It has to be read and registered here, before the base tear-down runs its scan and
    // resets the host.
    auto user = standins::host::LastSyncUser();
    if (user) Secret(user->second);
    TandemTest::TearDown();
  }

  static CompanyFileSyncStarter& Starter() { return CompanyFileSyncStarter::Instance(); }
  // The realm is registered as a secret too, so a trace message that quotes it fails the test.
  void HandOver() {
    Starter().SetSyncParameters(m_credentials, Secret(std::u16string(u"realm-1")));
  }
  // Opening alone leaves the company name missing, which UnreadableNameStillSendsTheRequest relies
  // on; tests that need a readable name call this instead.
  void OpenNamedFile() {
    OpenCompanyFile();
    standins::host::PutSysEntry(SysInfoTag::CompanyFileName, "Acme Ltd");
  }
  std::vector<std::string> ClientCalls() const {
    std::vector<std::string> calls;
    for (const auto& e : standins::CallJournal::Global().Entries()) {
      if (e.source == "client") calls.push_back(e.operation);
    }
    return calls;
  }

  std::shared_ptr<OAuthCredentials> m_credentials;
};

TEST_F(StarterTest, HandsTheSetupRequestToTheService) {
  OpenNamedFile();
  HandOver();
  Starter().StartSetupForCompanyFileNow();

  EXPECT_EQ(Messages(),
            (std::vector<Message>{kBeforeTandem, kTandemStarted, kNotUpgrade, kBeforeRequest}));
  auto requests = standins::sync_client::SetupRequests();
  // An assertion that stops the test, since the element is accessed next.
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.request->RealmId(), u"realm-1");
  EXPECT_EQ(r.request->CompanyFilePath(), u":memory:");
  EXPECT_EQ(r.request->CompanyName(), u"Acme Ltd");
  ASSERT_TRUE(r.request->Version());
  // The four parts are compared in one go against the version from SetUp. Its numbers all differ,
  // so two swapped parts would show.
  EXPECT_EQ(
      std::vector<int32_t>({r.request->Version()->Major(), r.request->Version()->Minor(),
                            r.request->Version()->ReleaseLevel(), r.request->Version()->Release()}),
      std::vector<int32_t>({27, 1, 2, 3}));
  // With no FileUpgraded entry in the file the property is still sent, as the text "false".
  EXPECT_EQ(r.request->Properties(),
            (std::vector<std::pair<std::u16string, std::u16string>>{{u"FileUpgrade", u"false"}}));
  // The caller's credentials object itself, and the sync user the host created.
  EXPECT_EQ(r.oauth, m_credentials);
  auto created = standins::host::LastSyncUser();
  ASSERT_TRUE(created && r.syncUser);
  EXPECT_EQ(standins::trace::ToUtf8(r.syncUser->UserId()), created->first);
  EXPECT_EQ(standins::trace::ToUtf8(r.syncUser->Password()), created->second);
  // The realm is stored in the company file first.
  EXPECT_EQ(standins::host::SysEntry(SysInfoTag::RealmToBeUsedForSetup), "realm-1");
  // The exact list also shows that the readiness check asked the service nothing: without a
  // SetupStatus entry there is no GetFileInfo call and no second client.
  EXPECT_EQ(ClientCalls(), (std::vector<std::string>{"Construct", "SetupCompanyFile", "Dispose"}));
}

TEST_F(StarterTest, UpgradedFileSaysSoInTheRequest) {
  OpenNamedFile();
  standins::host::PutSysEntry(SysInfoTag::FileUpgraded, "Y");
  HandOver();
  Starter().StartSetupForCompanyFileNow();
  EXPECT_EQ(Messages(),
            (std::vector<Message>{kBeforeTandem, kTandemStarted, kUpgrade, kBeforeRequest}));
  ASSERT_EQ(standins::sync_client::SetupRequests().size(), 1u);
  EXPECT_EQ(standins::sync_client::SetupRequests()[0].request->Properties(),
            (std::vector<std::pair<std::u16string, std::u16string>>{{u"FileUpgrade", u"true"}}));
}

TEST_F(StarterTest, WithoutCredentialsOrRealmNothingHappens) {
  OpenNamedFile();
  // Drops what opening the file put in the journal, so that the checks below see the attempts'
  // calls alone.
  ClearJournal();
  // One case lacks the credentials, the other two lack a realm: an absent realm and an empty one
  // must be treated alike.
  const std::pair<bool, std::optional<std::u16string>> cases[] = {
      {false, u"realm"}, {true, std::nullopt}, {true, u""}};
  Starter().StartSetupForCompanyFileNow();  // never handed over
  for (const auto& [withCredentials, realm] : cases) {
    Starter().SetSyncParameters(withCredentials ? m_credentials : nullptr, realm);
    Starter().StartSetupForCompanyFileNow();
  }
  EXPECT_THAT(Messages(), IsEmpty());
  EXPECT_THAT(HostCalls(), IsEmpty());  // no retriever, no realm stored
  EXPECT_THAT(ClientCalls(), IsEmpty());
}

// The realm is stored before the readiness check, so a missing file is noticed twice: first as a
// warning from the storing, which does not end the attempt, then as the error that makes the check
// refuse. The start message is absent because the refusal comes before it.
TEST_F(StarterTest, NoCompanyFileOpen) {
  HandOver();
  Starter().StartSetupForCompanyFileNow();
  EXPECT_THAT(
      Messages(),
      ElementsAre(Warning(u"Can't store RealmToBeUsedForSetup because company file is not open "
                          u"yet (active file manager is null)."),
                  Error(u"No Active FileManager Found, Probably because no company file is open"),
                  kNotReady));
  EXPECT_THAT(ClientCalls(), IsEmpty());
}

TEST_F(StarterTest, RefusedFileKeepsTheStoredRealm) {
  OpenNamedFile();
  // With status "C" the readiness check takes the file as already synced. The realm was written
  // before that check and is not rolled back.
  standins::host::PutSysEntry(SysInfoTag::SetupStatus, "C");
  HandOver();
  Starter().StartSetupForCompanyFileNow();
  EXPECT_THAT(
      Messages(),
      ElementsAre(Error(u"Can't start the sync: This company file is already synced."), kNotReady));
  EXPECT_EQ(standins::host::SysEntry(SysInfoTag::RealmToBeUsedForSetup), "realm-1");
  EXPECT_THAT(ClientCalls(), IsEmpty());
}

// A missing name is logged but doesn't end the attempt: the request goes out with an empty name
// and the path still filled in.
TEST_F(StarterTest, UnreadableNameStillSendsTheRequest) {
  OpenCompanyFile();  // no company name stored
  HandOver();
  Starter().StartSetupForCompanyFileNow();
  EXPECT_EQ(Messages(),
            (std::vector<Message>{kBeforeTandem, kTandemStarted,
                                  Error(u"GetCompanyInformation error: Failed to retrieve Company "
                                        u"Name from CF_SYSINFO"),
                                  kNotUpgrade, kBeforeRequest}));
  ASSERT_EQ(standins::sync_client::SetupRequests().size(), 1u);
  EXPECT_EQ(standins::sync_client::SetupRequests()[0].request->CompanyName(), u"");
  EXPECT_EQ(standins::sync_client::SetupRequests()[0].request->CompanyFilePath(), u":memory:");
}

TEST_F(StarterTest, SyncUserThatCannotBeCreatedEndsTheAttempt) {
  OpenNamedFile();
  // kFail makes the call report failure rather than raise, so the starter logs its own message
  // without the exception prefix. The client exists by then and must still be disposed, and the
  // upgrade flag's message is never reached.
  standins::host::Faults().Arm(FaultRule{"CreateSyncUser", FaultKind::kFail});
  HandOver();
  Starter().StartSetupForCompanyFileNow();
  EXPECT_THAT(Messages(),
              ElementsAre(kBeforeTandem, kTandemStarted, Error(u"Failed to create SyncDBUser")));
  EXPECT_EQ(ClientCalls(), (std::vector<std::string>{"Construct", "Dispose"}));
}

// Errors raised anywhere in an attempt: one message with the prefix and the error's
// description, the client (if made) disposed after it, a normal return.
struct RaisedCase {
  // Becomes the test's name suffix, so it must be unique in the table and hold only characters
  // GoogleTest accepts there.
  const char* name;
  const char* source;  // "host", "client", or "conversion"
  const char* operation;
  // How many calls of the operation pass before the fault strikes; this picks one site among
  // several that use the same operation.
  int skipCalls;
  // Whether the attempt's own client exists when the error strikes. It is false for a failing
  // construction, which leaves nothing to dispose.
  bool clientMade;
};

class RaisedErrorTest : public StarterTest, public ::testing::WithParamInterface<RaisedCase> {};

TEST_P(RaisedErrorTest, IsLoggedOnceAndTheClientDisposedLast) {
  const RaisedCase& c = GetParam();
  OpenNamedFile();
  if (std::string(c.source) == "host") {
    standins::host::Faults().Arm(FaultRule{c.operation, FaultKind::kRaise, c.skipCalls});
  } else if (std::string(c.source) == "client") {
    if (std::string(c.operation) == "GetFileInfo") {
      // The readiness check asks the service only for a file in this state; without the entry the
      // armed GetFileInfo fault would never strike.
      standins::host::PutSysEntry(SysInfoTag::SetupStatus, "I");
    }
    standins::sync_client::Faults().Arm(FaultRule{c.operation, FaultKind::kRaise, c.skipCalls});
  } else {
    // Replaces the readable name. Byte 0xE9 lies outside ASCII, so the host returns the name
    // without trouble and the error comes from its conversion to UTF-16.
    standins::host::PutSysEntry(SysInfoTag::CompanyFileName, "Caf\xE9");  // not in "C"
  }
  HandOver();
  EXPECT_NO_THROW(Starter().StartSetupForCompanyFileNow());

  auto messages = Messages();
  ASSERT_FALSE(messages.empty());
  const Message& last = messages.back();
  EXPECT_EQ(last.level, Level::kError);
  EXPECT_THAT(standins::trace::ToUtf8(last.text),
              StartsWith(standins::trace::ToUtf8(kErrorPrefix)));
  EXPECT_THAT(standins::trace::ToUtf8(last.text),
              HasSubstr(std::string(c.source) == "conversion"
                            ? "TandemUtils::ConversionError: Conversion from MultiByte"
                            : "standins::InjectedError: injected fault in"));
  size_t prefixed = 0;
  // Searching backwards from position 0 can match only at the start, so each message adds 1 or 0.
  // As the last message is known to match, a total of 1 means no earlier one carried the prefix.
  for (const auto& m : messages) prefixed += m.text.rfind(kErrorPrefix, 0) == 0;
  EXPECT_EQ(prefixed, 1u);
  EXPECT_THAT(standins::sync_client::SetupRequests(), IsEmpty());
  // Disposal is the very last thing the attempt does.
  auto entries = standins::CallJournal::Global().Entries();
  ASSERT_FALSE(entries.empty());
  if (c.clientMade) {
    EXPECT_EQ(entries.back().source + "." + entries.back().operation, "client.Dispose");
  } else {
    // Nothing of the attempt's own comes after its message (a readiness-check client is
    // released inside the check).
    EXPECT_EQ(entries.back().source, "trace");
  }
}

// Two rows fault GetSysEntry and differ only in the skip count: the first read passes in both, the
// second is the company name and the third the upgrade flag. A read added to the attempt ahead of
// these shifts the counts, and the rows would then test another site.
INSTANTIATE_TEST_SUITE_P(
    Sites, RaisedErrorTest,
    ::testing::Values(RaisedCase{"ActiveFileManager", "host", "GetActiveFileMgr", 0, false},
                      RaisedCase{"StoringTheRealm", "host", "SetSysEntry", 0, false},
                      RaisedCase{"AdminQuery", "host", "CurrentUserIsAdminUser", 0, false},
                      RaisedCase{"ServiceLookup", "client", "GetFileInfo", 0, false},
                      RaisedCase{"ClientConstruction", "client", "Construct", 0, false},
                      RaisedCase{"CompanyName", "host", "GetSysEntry", 1, true},
                      RaisedCase{"Version", "host", "GetCurrentSystemVersion", 0, true},
                      RaisedCase{"SyncUser", "host", "CreateSyncUser", 0, true},
                      RaisedCase{"UpgradeFlag", "host", "GetSysEntry", 2, true},
                      RaisedCase{"SetupRequest", "client", "SetupCompanyFile", 0, true},
                      RaisedCase{"NameConversion", "conversion", "", 0, true}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// The request's own message is written before the request goes out, so it is there also when
// the service refuses it.
TEST_F(StarterTest, RefusedRequestLogsTheRequestBeforeTheError) {
  OpenNamedFile();
  standins::sync_client::Faults().Arm(FaultRule{"SetupCompanyFile", FaultKind::kRaise});
  HandOver();
  Starter().StartSetupForCompanyFileNow();

  auto messages = Messages();
  // The four messages of a normal attempt plus the error. The error is checked by its prefix and
  // removed, so the rest can be compared exactly.
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_THAT(standins::trace::ToUtf8(messages.back().text),
              StartsWith(standins::trace::ToUtf8(kErrorPrefix)));
  messages.pop_back();
  EXPECT_EQ(messages,
            (std::vector<Message>{kBeforeTandem, kTandemStarted, kNotUpgrade, kBeforeRequest}));
}

// Disposal lies outside the handling that logs errors: the error goes to the caller and adds no
// message, so the request's message stays the last. The request had already reached the service.
TEST_F(StarterTest, ErrorWhileDisposingReachesTheCallerAfterTheMessages) {
  OpenNamedFile();
  standins::sync_client::Faults().Arm(FaultRule{"Dispose", FaultKind::kRaise});
  HandOver();
  EXPECT_THROW(Starter().StartSetupForCompanyFileNow(), standins::InjectedError);
  EXPECT_EQ(Messages().back(), kBeforeRequest);
  EXPECT_EQ(standins::sync_client::SetupRequests().size(), 1u);
}

TEST_F(StarterTest, ParametersStayForLaterAttemptsUntilReplacedOrCleared) {
  OpenNamedFile();
  HandOver();
  Starter().StartSetupForCompanyFileNow();
  // The caller's object is held, not copied: a change reaches the next attempt.
  m_credentials->AccessKey(Secret(std::u16string(u"access-key-2")));
  // Nothing is handed over again; the attempt uses the parameters kept from the first one.
  Starter().StartSetupForCompanyFileNow();
  auto replacement = std::make_shared<OAuthCredentials>();
  Starter().SetSyncParameters(replacement, Secret(std::u16string(u"realm-2")));
  Starter().StartSetupForCompanyFileNow();

  auto requests = standins::sync_client::SetupRequests();
  ASSERT_EQ(requests.size(), 3u);
  // The recorded request refers to the shared credentials object, so requests[0] would show the
  // new key by now too. Only the later request can prove the change was picked up.
  EXPECT_EQ(requests[1].oauth->AccessKey(), u"access-key-2");
  EXPECT_EQ(requests[2].oauth, replacement);
  EXPECT_EQ(requests[2].request->RealmId(), u"realm-2");
  EXPECT_EQ(standins::host::SysEntry(SysInfoTag::RealmToBeUsedForSetup), "realm-2");

  // Cleared, the starter no longer holds the caller's credentials object.
  auto last = std::make_shared<OAuthCredentials>();
  const std::weak_ptr<OAuthCredentials> held = last;
  // Moving the pointer leaves the test without a reference of its own, and no attempt runs with
  // this object, so the weak pointer expires only if the starter lets go.
  Starter().SetSyncParameters(std::move(last), Secret(std::u16string(u"realm-3")));
  Starter().ClearSyncSetupInformation();  // no receiver: only the parameters go
  EXPECT_TRUE(held.expired());
  EXPECT_FALSE(Starter().IsArmedForFileOpen());
  Starter().StartSetupForCompanyFileNow();
  // Still the three requests from before the clearing: the attempt just made sent none.
  EXPECT_EQ(standins::sync_client::SetupRequests().size(), 3u);
}

}  // namespace
