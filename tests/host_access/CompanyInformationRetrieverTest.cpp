// The retriever's readiness check, company information, version, sync user, upgrade flag,
// licence, core company identifier, configuration file path and realm, through the stand-ins.
#include "TandemUtils/host_access/CompanyInformationRetriever.h"

#include <gmock/gmock.h>

#include "support/TandemTest.h"

namespace {

using DataSyncUtils::CompanyInformationRetriever;
using standins::FaultKind;
using standins::FaultRule;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace tandem_test;

class RetrieverTest : public TandemTest {};

// Construction comes before OpenCompanyFile on purpose: the null file manager is fixed at that
// moment, and every file-bound call below must cope with it.
TEST_F(RetrieverTest, WithoutCompanyFileEverythingAnswersAsNoneOpen) {
  standins::host::SetLicense("LIC-1", "PROD-9");
  standins::host::SetVersion({28, 1, 2, 3});
  CompanyInformationRetriever retriever;
  // A file opened after construction changes nothing for this retriever.
  OpenCompanyFile();
  // With a real entry in place, the failures below can only come from the retriever having no file
  // manager, not from absent data.
  standins::host::PutSysEntry(SysInfoTag::CompanyFileName, "Acme");

  EXPECT_EQ(retriever.GetActiveFileManager(), nullptr);
  // The marker texts show that a failure without a file manager leaves both outputs untouched,
  // path included. With a file open, the path is filled even when the name fails.
  std::string name = "before";
  std::string path = "before";
  EXPECT_TRUE(retriever.GetCompanyInformation(name, path).Failed());
  EXPECT_EQ(name, "before");
  EXPECT_EQ(path, "before");
  TString id;
  TString password;
  EXPECT_TRUE(retriever.CreateSyncDBUser(id, password).Failed());
  EXPECT_FALSE(retriever.IsCompanyFileUpgraded());
  // The setter returns nothing and logs nothing here, so the absent entry is the only evidence
  // that the flag was dropped.
  retriever.SetUpgradeFlagInCFSysInfo(true);
  EXPECT_FALSE(standins::host::SysEntry(SysInfoTag::FileUpgraded));
  EXPECT_EQ(retriever.GetRealmToBeUsedForSetup(), "");
  EXPECT_TRUE(retriever.SetRealmToBeUsedForSetup("realm").Failed());
  EXPECT_TRUE(retriever.SetVovuVedaDOCoreCompanyID("core").Failed());
  EXPECT_FALSE(retriever.IsCurrentFileReadyForSetup());
  // Queries that need no company file still answer.
  EXPECT_EQ(retriever.GetOrlaLicenseKey(), "LIC-1");
  EXPECT_EQ(retriever.GetOrlaProductId(), "PROD-9");
  // The start values differ from 28, 1, 2 and 3, so each output has to be written, and in the
  // right order, for the comparison to pass.
  int32_t major = 0, minor = 0, level = 0, release = 0;
  retriever.GetOrlaVersionInfo(major, minor, level, release);
  EXPECT_EQ(std::vector<int32_t>({major, minor, level, release}),
            std::vector<int32_t>({28, 1, 2, 3}));

  // Only three of the calls above log anything: the two setters warn and the readiness check
  // reports an error. The failed reads, the sync user request and the upgrade flag stay silent.
  EXPECT_THAT(
      Messages(),
      ElementsAre(Warning(u"Can't store RealmToBeUsedForSetup because company file is not open "
                          u"yet (active file manager is null)."),
                  Warning(u"Can't store VovuVedaDOCoreCompanyID because company file is not "
                          u"open yet (active file manager is null)."),
                  Error(u"No Active FileManager Found, Probably because no company file is "
                        u"open")));
  // The readiness check gave up before building a service client.
  EXPECT_EQ(standins::sync_client::Constructions(), 0u);
}

// One row of the readiness table. The two admin values are separate answers from the host,
// accepted only when they are equal and nonzero: 7 and 7 pass, while 1 and 0, or 0 and 0, are
// refused.
struct ReadinessCase {
  // Becomes the suffix of the generated test name, so it must be unique and made of letters,
  // digits or underscores only.
  const char* name;
  uint8_t isAdmin;
  uint8_t staleRecord;
  std::optional<std::string> setupStatus;  // nullopt: entry missing
  // Affects the outcome only when the status is "I"; with the other statuses the service is not
  // consulted.
  bool serviceKnowsFile;
  bool ready;
  // The complete expected message list, empty for rows that are accepted.
  std::vector<Message> messages;
};

class ReadinessTest : public RetrieverTest, public ::testing::WithParamInterface<ReadinessCase> {};

// Admin answers are judged first, then the setup status, then the service. The row with answers 0
// and 1 and status "C" shows this order: it yields the admin refusal alone, not the already-synced
// one.
TEST_P(ReadinessTest, ChecksInOrderAndExplainsRefusals) {
  const ReadinessCase& c = GetParam();
  OpenCompanyFile();
  standins::host::SetAdminAnswers(c.isAdmin, c.staleRecord);
  // A missing entry and a stored empty one are different host states, so nullopt must not be
  // turned into "".
  if (c.setupStatus) standins::host::PutSysEntry(SysInfoTag::SetupStatus, *c.setupStatus);
  // ":memory:" is the path the open company file reports in these tests, so listing it makes the
  // service recognise that file.
  if (c.serviceKnowsFile) standins::sync_client::SetKnownFiles({u":memory:"});

  CompanyInformationRetriever retriever;
  EXPECT_EQ(retriever.IsCurrentFileReadyForSetup(), c.ready);
  EXPECT_EQ(Messages(), c.messages);
  // The service is asked only for "I", and its client is released after the one query.
  bool asked = c.setupStatus == "I" && c.isAdmin != 0 && c.isAdmin == c.staleRecord;
  // Status "I" with answers 1 and 1 gives one construction; status "C" with the same answers gives
  // none, since the stored status already decides. Comparing a missing status with "I" is simply
  // false.
  EXPECT_EQ(standins::sync_client::Constructions(), asked ? 1u : 0u);
  EXPECT_EQ(standins::sync_client::LiveClients(), 0u);
}

// Messages are compared in full, so these texts must match what the retriever logs letter for
// letter.
const Message kNotAdmin = Error(u"Aborting Sync Attemp. Only an Admin can start file sync.");
const Message kSynced = Error(u"Can't start the sync: This company file is already synced.");
const Message kInProgress =
    Error(u"Can't start the sync: Setup/Sync is already in progress for this file.");

// Only an exact "C" or "I" can block a setup: "c", "X" and an empty value all pass. "I" blocks
// only if the service also knows the file, so a status left behind without a service record does
// not lock the file out.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadinessTest,
    ::testing::Values(
        ReadinessCase{"AdminNoEntry", 1, 1, std::nullopt, false, true, {}},
        ReadinessCase{"AdminEmptyEntry", 1, 1, "", false, true, {}},
        ReadinessCase{"AdminOtherValue", 1, 1, "X", false, true, {}},
        ReadinessCase{"LowerCaseIsNotSynced", 1, 1, "c", false, true, {}},
        ReadinessCase{"AnswersDiffer", 1, 0, std::nullopt, false, false, {kNotAdmin}},
        ReadinessCase{"AnswersDifferOtherWay", 0, 1, "C", false, false, {kNotAdmin}},
        // Two zero answers mean the user is not an administrator: refused all the same.
        ReadinessCase{"BothZero", 0, 0, std::nullopt, false, false, {kNotAdmin}},
        ReadinessCase{"EqualNonzeroAnswers", 7, 7, std::nullopt, false, true, {}},
        ReadinessCase{"AlreadySynced", 1, 1, "C", true, false, {kSynced}},
        ReadinessCase{"InProgressAndServiceKnows", 1, 1, "I", true, false, {kInProgress}},
        ReadinessCase{"InProgressButServiceHasNoRecord", 1, 1, "I", false, true, {}}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(RetrieverTest, UnreadableSetupStatusIsJudgedByTheEmptyArea) {
  OpenCompanyFile();
  standins::host::PutSysEntry(SysInfoTag::SetupStatus, "C");
  standins::host::Faults().Arm(FaultRule{"GetSysEntry", FaultKind::kFail});
  CompanyInformationRetriever retriever;
  EXPECT_TRUE(retriever.IsCurrentFileReadyForSetup());
  EXPECT_THAT(Messages(), IsEmpty());
}

// An exception from the service is not turned into a "not ready" answer. The client must still be
// released while the exception unwinds, which the live count of zero confirms.
TEST_F(RetrieverTest, ServiceErrorsInTheReadinessCheckReachTheCaller) {
  OpenCompanyFile();
  standins::host::PutSysEntry(SysInfoTag::SetupStatus, "I");
  standins::sync_client::Faults().Arm(FaultRule{"GetFileInfo", FaultKind::kRaise});
  CompanyInformationRetriever retriever;
  EXPECT_THROW(retriever.IsCurrentFileReadyForSetup(), standins::InjectedError);
  EXPECT_EQ(standins::sync_client::LiveClients(), 0u);
}

TEST_F(RetrieverTest, CompanyInformationFillsPathEvenWhenTheNameCannotBeRead) {
  OpenCompanyFile();
  CompanyInformationRetriever retriever;
  std::string name = "unchanged";
  std::string path;
  // The call reports failure although path was written, so callers cannot take a filled path as a
  // sign of success.
  EXPECT_TRUE(retriever.GetCompanyInformation(name, path).Failed());  // entry 18 missing
  EXPECT_EQ(name, "unchanged");
  EXPECT_EQ(path, ":memory:");
  EXPECT_THAT(Messages(), ElementsAre(Error(u"GetCompanyInformation error: Failed to retrieve "
                                            u"Company Name from CF_SYSINFO")));

  // The same retriever now succeeds, so entries are read at each call and not remembered from the
  // earlier failure. The ampersand comes back unescaped.
  standins::host::PutSysEntry(SysInfoTag::CompanyFileName, "Acme & Sons");
  EXPECT_TRUE(retriever.GetCompanyInformation(name, path).Succeeded());
  EXPECT_EQ(name, "Acme & Sons");
}

TEST_F(RetrieverTest, SystemInformationValuesAreCutAt255BytesAndNeverReadPastTheArea) {
  OpenCompanyFile();
  // 300 bytes is well over the limit, while the 256 used for the realm is the smallest length that
  // loses a byte. Both come back as 255.
  const std::string longName(300, 'n');
  standins::host::PutSysEntry(SysInfoTag::CompanyFileName, longName);
  standins::host::PutSysEntry(SysInfoTag::RealmToBeUsedForSetup, std::string(256, 'r'));
  for (bool fillsWholeArea : {false, true}) {
    SCOPED_TRACE(fillsWholeArea ? "host fills the whole area" : "host terminates the value");
    // When the host fills the whole area, the value has no terminator of its own, so the reader
    // must stop at its own bound. Both host behaviours have to give the same 255 bytes.
    standins::host::SetSysEntryFillsWholeArea(fillsWholeArea);
    CompanyInformationRetriever retriever;
    std::string name;
    std::string path;
    ASSERT_TRUE(retriever.GetCompanyInformation(name, path).Succeeded());
    EXPECT_EQ(name, longName.substr(0, 255));
    EXPECT_EQ(retriever.GetRealmToBeUsedForSetup(), std::string(255, 'r'));
  }
}

TEST_F(RetrieverTest, TheSystemInformationAreaArrivesZeroedAtEveryCall) {
  // A host that answers success without writing leaves the area as the library gave it: all
  // zero, an empty value, whatever the stack held before.
  OpenCompanyFile();
  // Both entries exist, so an empty result in the first pass comes from the untouched area and not
  // from a missing entry.
  standins::host::PutSysEntry(SysInfoTag::CompanyFileName, "Name");
  standins::host::PutSysEntry(SysInfoTag::RealmToBeUsedForSetup, "realm");
  CompanyInformationRetriever retriever;
  for (bool written : {false, true}) {
    SCOPED_TRACE(written ? "the host writes the value" : "the host writes nothing");
    // The switch has the opposite sense of the loop variable: written == false turns the unwritten
    // mode on.
    standins::host::SetOutputAreasLeftUnwritten(!written);
    std::string name;
    std::string path;
    // Junk is laid down right before each read, so an area that was not cleared would show up as a
    // non-empty value.
    tandem_test::FillStackWithJunk();
    ASSERT_TRUE(retriever.GetCompanyInformation(name, path).Succeeded());
    EXPECT_EQ(name, written ? "Name" : "");
    tandem_test::FillStackWithJunk();
    EXPECT_EQ(retriever.GetRealmToBeUsedForSetup(), written ? "realm" : "");
    // Checks the area as the host received it, which also covers the pass where the host
    // overwrites it and the result alone would prove nothing.
    EXPECT_EQ(standins::host::OutputAreasNotZeroOnArrival(), 0u);
  }
}

// A missing entry reads as not upgraded; true is stored as "Y" and false as "N", so clearing the
// flag overwrites the entry instead of removing it.
TEST_F(RetrieverTest, UpgradeFlagRoundTrips) {
  OpenCompanyFile();
  CompanyInformationRetriever retriever;
  EXPECT_FALSE(retriever.IsCompanyFileUpgraded());
  retriever.SetUpgradeFlagInCFSysInfo(true);
  EXPECT_EQ(standins::host::SysEntry(SysInfoTag::FileUpgraded), "Y");
  EXPECT_TRUE(retriever.IsCompanyFileUpgraded());
  retriever.SetUpgradeFlagInCFSysInfo(false);
  EXPECT_EQ(standins::host::SysEntry(SysInfoTag::FileUpgraded), "N");
  EXPECT_FALSE(retriever.IsCompanyFileUpgraded());
  // A store the host refuses is neither reported nor retried.
  standins::host::Faults().Arm(FaultRule{"SetSysEntry", FaultKind::kFail});
  retriever.SetUpgradeFlagInCFSysInfo(true);
  // The setter has no return value, so the unchanged "N" is what shows that the store failed.
  EXPECT_EQ(standins::host::SysEntry(SysInfoTag::FileUpgraded), "N");
  EXPECT_THAT(Messages(), IsEmpty());
}

// A host that writes into the area and then reports failure: what it left there is no value.
TEST_F(RetrieverTest, FailedReadsIgnoreWhatTheHostLeftInTheArea) {
  OpenCompanyFile();
  standins::host::PutSysEntry(SysInfoTag::FileUpgraded, "N");
  standins::host::PutSysEntry(SysInfoTag::CompanyFileName, "Acme Ltd");
  standins::host::PutSysEntry(SysInfoTag::RealmToBeUsedForSetup, "realm-1");
  // Reset comes before Arm so that each block runs with its own rule only and its FaultsFired
  // count starts afresh; without it the later counts would not be 1.
  const auto failWith = [](const char* junk) {
    standins::host::Faults().Reset();
    standins::host::Faults().Arm(
        FaultRule{"GetSysEntry", FaultKind::kFailWithJunk, 0, false, junk});
  };
  CompanyInformationRetriever retriever;

  // The junk is the opposite of the stored "N", so using it would flip the answer to true.
  failWith("Y");
  EXPECT_FALSE(retriever.IsCompanyFileUpgraded());
  // Proves that the failing read really took place; otherwise the false above could come from the
  // stored "N".
  EXPECT_EQ(standins::host::Faults().FaultsFired(), 1);

  failWith("Leftover Name");
  std::string name = "unchanged";
  std::string path;
  EXPECT_TRUE(retriever.GetCompanyInformation(name, path).Failed());
  EXPECT_EQ(name, "unchanged");
  EXPECT_EQ(standins::host::Faults().FaultsFired(), 1);

  failWith("leftover-realm");
  EXPECT_EQ(retriever.GetRealmToBeUsedForSetup(), "");
  EXPECT_EQ(standins::host::Faults().FaultsFired(), 1);
}

TEST_F(RetrieverTest, CreatesSyncUserThroughTheHost) {
  OpenCompanyFile();
  CompanyInformationRetriever retriever;
  TString id;
  TString password;
  ASSERT_TRUE(retriever.CreateSyncDBUser(id, password).Succeeded());
  auto created = standins::host::LastSyncUser();
  // Must be an ASSERT: the lines below dereference the record, which is not allowed when no user
  // was created.
  ASSERT_TRUE(created);
  EXPECT_EQ(std::string(id.c_str()), created->first);
  EXPECT_EQ(std::string(password.c_str()), created->second);
  Secret(created->second);

  standins::host::Faults().Arm(FaultRule{"CreateSyncUser", FaultKind::kFail});
  // Fresh strings are used because id still holds the first user's value and could not show that a
  // failed call leaves its output empty.
  TString id2;
  TString password2;
  EXPECT_TRUE(retriever.CreateSyncDBUser(id2, password2).Failed());
  EXPECT_TRUE(id2.IsEmpty());
}

// A missing realm and a stored empty realm both read as "", and only the missing one logs a
// warning. Callers that need to tell them apart cannot do so from the return value.
TEST_F(RetrieverTest, RealmReadWrite) {
  OpenCompanyFile();
  CompanyInformationRetriever retriever;
  EXPECT_EQ(retriever.GetRealmToBeUsedForSetup(), "");
  EXPECT_THAT(Messages(),
              ElementsAre(Warning(u"RealmToBeUsedForSetup is not found in CF_SYSINFO table.")));
  // Drops the warning just checked, so the later empty-list check covers only the writes and reads
  // that follow.
  standins::trace::Clear();

  EXPECT_TRUE(retriever.SetRealmToBeUsedForSetup("").Succeeded());  // empty text is stored
  EXPECT_EQ(retriever.GetRealmToBeUsedForSetup(), "");
  EXPECT_TRUE(retriever.SetRealmToBeUsedForSetup(Secret("realm-123")).Succeeded());
  EXPECT_EQ(retriever.GetRealmToBeUsedForSetup(), "realm-123");
  EXPECT_THAT(Messages(), IsEmpty());

  standins::host::Faults().Arm(FaultRule{"SetSysEntry", FaultKind::kFail});
  EXPECT_TRUE(retriever.SetRealmToBeUsedForSetup("other").Failed());
  EXPECT_THAT(Messages(), ElementsAre(Error(u"SetRealmToBeUsedForSetup failure: SetSysEntry "
                                            u"failed. Can't store RealmToBeUsedForSetup")));
  // A failed store leaves the previous realm in force.
  EXPECT_EQ(standins::host::SysEntry(SysInfoTag::RealmToBeUsedForSetup), "realm-123");
}

// The retriever accepts an empty identifier and stores it; the refusal of empty values belongs to
// OrlaInformation, one layer above.
TEST_F(RetrieverTest, CoreCompanyIdReachesTheHostUnchanged) {
  OpenCompanyFile();
  CompanyInformationRetriever retriever;
  EXPECT_TRUE(retriever.SetVovuVedaDOCoreCompanyID("").Succeeded());
  EXPECT_EQ(standins::host::SysEntry(SysInfoTag::VovuVedaDOCoreCompanyID), "");
  EXPECT_TRUE(retriever.SetVovuVedaDOCoreCompanyID("CORE-42").Succeeded());
  EXPECT_EQ(standins::host::SysEntry(SysInfoTag::VovuVedaDOCoreCompanyID), "CORE-42");
  EXPECT_THAT(Messages(), IsEmpty());

  standins::host::Faults().Arm(FaultRule{"SetSysEntry", FaultKind::kFail});
  EXPECT_TRUE(retriever.SetVovuVedaDOCoreCompanyID("CORE-43").Failed());
  EXPECT_THAT(Messages(), ElementsAre(Error(u"SetVovuVedaDOCoreCompanyID failure: SetSysEntry "
                                            u"failed. Can't store VovuVedaDOCoreCompanyID")));
}

// The directory is put in front of the fixed relative path with no separator added or converted.
// "/opt/host/" therefore gives a path with mixed slashes, and an empty or missing directory gives
// a relative one.
TEST_F(RetrieverTest, ConfigurationPathJoinsTheStartupDirectoryAsGiven) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"C:\\Program Files\\Host\\",
       "C:\\Program Files\\Host\\Components\\OrlaEcoSystem\\OrlaEcoSystemConfiguration.xml"},
      {"/opt/host/", "/opt/host/Components\\OrlaEcoSystem\\OrlaEcoSystemConfiguration.xml"},
      {"", "Components\\OrlaEcoSystem\\OrlaEcoSystemConfiguration.xml"},
      {std::nullopt, "Components\\OrlaEcoSystem\\OrlaEcoSystemConfiguration.xml"},
  };
  for (const auto& [dir, expected] : cases) {
    // Set before the retriever is built, so the test holds whether the directory is read at
    // construction or at the call.
    standins::host::SetStartupDir(dir);
    CompanyInformationRetriever retriever;
    EXPECT_EQ(retriever.GetEcoSystemConfigurationFilePath(), expected);
  }
}

}  // namespace
