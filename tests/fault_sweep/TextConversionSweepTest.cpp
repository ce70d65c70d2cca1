// Text conversion failures, reached through data: for every operation where text crosses
// between the library and the host, a value that the thread's code page (plain ASCII here)
// cannot hold, or host bytes that are not valid in it. Each case says where the conversion
// error must end up, and gets the sweep's checks of what was released and written.
#include <gmock/gmock.h>
#include <locale.h>

#include <functional>
#include <string>
#include <vector>

#include "TandemUtils/ecosystem_config/EcoSystemConfigurationReader.h"
#include "TandemUtils/host_access/OrlaInformation.h"
#include "TandemUtils/identity_cache/OrlaIdentityManagerCacheNotifier.h"
#include "TandemUtils/support/ErrorDescription.h"
#include "TandemUtils/support/TextConversion.h"
#include "TandemUtils/sync_setup/CompanyFileSyncStarter.h"
#include "fault_sweep/FaultSweep.h"
#include "standins/HostControl.h"
#include "standins/InstallerControl.h"
#include "standins/SyncClientControl.h"
#include "standins/TraceControl.h"

namespace fault_sweep {
namespace {

using DataSyncUtils::CompanyFileSyncStarter;
using DataSyncUtils::OrlaIdentityManagerCacheNotifier;
using DataSyncUtils::OrlaInformation;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr auto kOpened = NotificationKind::CompanyFileOpened;
constexpr auto kClosing = NotificationKind::CompanyFileClosing;
// Check puts the conversion error text straight after this prefix, so the trailing space counts. A
// report must start with "Error while starting sync. Exception: TandemUtils::ConversionError: "
// and then the message for the direction that failed.
constexpr char16_t kAttemptPrefix[] = u"Error while starting sync. Exception: ";

// 8-bit host text with bytes outside ASCII, and Unicode text outside ASCII.
constexpr char kHostBytes[] = "Soci\xE9t\xE9 G\xE9n\xE9rale";
constexpr char16_t kAccented[] = u"r\u00E9alm-sweep-e41c";

// The starter is a singleton, so the parameters that ArrangeAttempt sets are the ones that
// startNow or the delivered notification uses later.
CompanyFileSyncStarter& Starter() { return CompanyFileSyncStarter::Instance(); }
// This goes through the library's own conversion and so fails under the ASCII locale for text
// outside ASCII. Pass it plain ASCII only, or a case will fail in the test's own code before it
// reaches the operation.
std::u16string Wide(const char* text) { return TandemUtils::ToWideChar(text); }

enum class Direction { kNone, kToMultiByte, kToWideChar };

// The cases fill this struct by position, so a new or moved field has to be matched in each
// push_back below. The handling is not looked at when direction is kNone.
struct ConversionCase {
  std::string name;
  std::function<void()> arrange;
  std::function<void()> act;
  Direction direction;  // the conversion that fails, or none when the text gets through
  Handling handling;
  std::set<std::string> writes;
  std::function<void(const RunRecord&)> afterRun;
};

// The thread's code page becomes plain ASCII for the scope.
class AsciiThreadLocale {
 public:
  // The null base makes newlocale build a fresh locale object. uselocale then switches the calling
  // thread alone and returns the locale that was in force, which the destructor needs. Work done
  // on another thread would not see the ASCII code page.
  AsciiThreadLocale()
      : m_locale(::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr))),
        m_previous(::uselocale(m_locale)) {}
  // The previous locale goes back first, because a locale object must not be freed while a thread
  // still uses it.
  ~AsciiThreadLocale() {
    ::uselocale(m_previous);
    ::freelocale(m_locale);
  }
  // A copy would free the same locale object twice and restore the previous locale at the wrong
  // time.
  AsciiThreadLocale(const AsciiThreadLocale&) = delete;
  AsciiThreadLocale& operator=(const AsciiThreadLocale&) = delete;

 private:
  // Members are initialised in the order of declaration, and m_previous is set by a call that
  // takes m_locale. Swapping these two lines would hand uselocale an uninitialised value.
  locale_t m_locale;
  locale_t m_previous;
};

// The test parameter is the name of a case and not the case itself, because the lambdas of a case
// need the fixture, and no fixture exists yet when the tests are registered. The running test
// builds the list again with itself and picks its case by name.
class ConversionSweep : public SweepTest, public ::testing::WithParamInterface<std::string> {
 public:
  // self may be null, as it is when Names() asks for the list. Building the cases must therefore
  // only copy the pointer into lambdas; using it outside a lambda body would dereference null
  // during registration.
  static std::vector<ConversionCase> Cases(ConversionSweep* self);
  static std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& c : Cases(nullptr)) {
      names.push_back(c.name);
    }
    return names;
  }

 protected:
  // Prepares the host entries and the starter for one setup attempt without starting it. The cases
  // that use it open a file first. companyName reaches the host as raw bytes, so a name outside
  // ASCII causes no conversion here, and the error can only come from the operation under test.
  void ArrangeAttempt(const char* companyName, std::u16string realm) {
    standins::host::PutSysEntry(SysInfoTag::SetupStatus, "I");
    standins::host::PutSysEntry(SysInfoTag::CompanyFileName, companyName);
    Starter().SetSyncParameters(PrimaryCredentials(), Secret(std::move(realm)));
  }

  // Credentials with one value outside ASCII (registered as secrets of the test).
  std::shared_ptr<OAuthCredentials> AccentedCredentials() {
    // Works on a copy, so the accented key does not end up in the object that PrimaryCredentials()
    // returned, which other steps of a case may use.
    auto credentials = std::make_shared<OAuthCredentials>(*PrimaryCredentials());
    credentials->ConsumerKey(Secret(std::u16string(u"ck-\u00F1-5b7a")));
    return credentials;
  }

  // A cache whose record waits in memory for a file, as if cached with no file open.
  void CacheWhileHostReportsNoFile(const std::u16string& nexaUserID,
                                   std::shared_ptr<OAuthCredentials> credentials) {
    // The cache is built before the fault is armed, so only the caching call finds no active file.
    // The host still has the file that the case opened, and a later notification can then try to
    // write the waiting record.
    BuildCache();
    standins::host::Faults().Arm({"GetActiveFileMgr", FaultKind::kFail, 0, false});
    Cache().CacheSyncParameters(nexaUserID, std::move(credentials), u"opaque-primary-4f2a");
    // The fault has to be gone before the case acts, or the notification would meet the same
    // failing call and not the conversion error that the case is about.
    standins::host::Faults().Reset();
    // Confirms that the record really waits. Without it the delivered notification would have
    // nothing to convert. On failure ASSERT returns from this helper only, and the lambda that
    // called it carries on.
    ASSERT_TRUE(OrlaIdentityManagerCacheNotifier::Instance().HasUnassociatedTokens());
  }

  // Compares where the error ended up with the handling of the case, then passes the run on to the
  // sweep's checks of effects. It is called while the ASCII locale is still in force.
  void Check(const ConversionCase& c, const RunRecord& run) {
    // Builds the text that a failed conversion must start with. For kToMultiByte that is the type
    // name, kWideToMultiByteFailed and the first line of the trace. For kNone the other message is
    // filled in, but that branch does not read it.
    std::string expected = "TandemUtils::ConversionError: ";
    expected += c.direction == Direction::kToMultiByte ? TandemUtils::kWideToMultiByteFailed
                                                       : TandemUtils::kMultiByteToWideFailed;
    expected += "\n  #0 ";  // the call trace follows the message
    const std::vector<Message> reports = ErrorReports(run);
    // Counts the times the host recorded an exception coming out of a subscriber. Each outcome
    // below demands zero, also for the cases that deliver no notification.
    std::size_t intoDelivery = 0;
    for (const auto& entry : run.journal) {
      if (entry.source == "host" && entry.operation == "SubscriberRaised") {
        ++intoDelivery;
      }
    }
    // The description is worked out only when something escaped. It also serves as the failure
    // text where nothing should have, so a failing case shows which error got through.
    const std::string escaped =
        run.escaped ? standins::trace::ToUtf8(TandemUtils::DescribeError(run.escaped)) : "";

    // The text is expected to get through: nothing escapes and nothing is reported. The writes of
    // the case then show that the values were stored.
    if (c.direction == Direction::kNone) {
      EXPECT_FALSE(run.escaped) << escaped;
      EXPECT_THAT(reports, IsEmpty());
      EXPECT_EQ(intoDelivery, 0u);
    } else {
      switch (c.handling.reach) {
        case Reach::kPasses:
          EXPECT_TRUE(run.escaped) << "the conversion error did not reach the caller";
          // Only the start is compared, since the rest of the call trace depends on the path
          // through the code.
          EXPECT_THAT(escaped, StartsWith(expected));
          EXPECT_THAT(reports, IsEmpty());
          EXPECT_EQ(intoDelivery, 0u);
          break;
        case Reach::kCaught:
          EXPECT_FALSE(run.escaped) << escaped;
          // ASSERT keeps reports[0] from being read when there is no report. It also leaves Check
          // at once, so a wrong number of reports skips the checks of effects below.
          ASSERT_EQ(reports.size(), 1u);
          EXPECT_EQ(reports[0].level, tandem_test::Level::kError);
          EXPECT_THAT(standins::trace::ToUtf8(reports[0].text),
                      StartsWith(standins::trace::ToUtf8(c.handling.prefix) + expected));
          EXPECT_EQ(intoDelivery, 0u);
          break;
        // With no error and no report there is no text to compare, so the direction is not
        // verified here. What the operation returned is left to the afterRun of the case.
        case Reach::kCaughtSilently:
          EXPECT_FALSE(run.escaped) << escaped;
          EXPECT_THAT(reports, IsEmpty());
          EXPECT_EQ(intoDelivery, 0u);
          break;
      }
    }
    // The expected writes and afterRun enter here. The operation given to RunOnce carries arrange
    // and act but leaves these fields empty, so a change to a case's expectations takes effect
    // only through this call.
    CheckEffects({c.name, {}, {}, {}, c.writes, c.afterRun, {}}, run);
  }
};

// The prefix stays empty here and in kSilently, because Check reads it only for Reach::kCaught.
const Handling kPasses = {Reach::kPasses, {}};
const Handling kSilently = {Reach::kCaughtSilently, {}};
const Handling kCaughtByNotifierOpened = {Reach::kCaught,
                                          u"Error while CompanyFileOpened. Exception: "};
// The logged text says CompanyFileClosed although the notification is CompanyFileClosing. The
// comparison is with the text, so the two must not be made alike here.
const Handling kCaughtByNotifierClosing = {Reach::kCaught,
                                           u"Error while CompanyFileClosed. Exception: "};

std::vector<ConversionCase> ConversionSweep::Cases(ConversionSweep* self) {
  ConversionSweep* const t = self;
  const auto startNow = [] { Starter().StartSetupForCompanyFileNow(); };
  const auto nothingSent = [](const RunRecord& /*run*/) {
    EXPECT_THAT(standins::sync_client::SetupRequests(), IsEmpty());
  };
  std::vector<ConversionCase> cases;

  // --- The setup attempt catches every conversion error ---

  cases.push_back({"Starter_RealmNotInTheCodePage",
                   [t] {
                     OpenFile();
                     t->ArrangeAttempt(kCompanyName, kAccented);
                   },
                   startNow,
                   Direction::kToMultiByte,
                   CaughtWith(kAttemptPrefix),
                   {},
                   [](const RunRecord& /*run*/) {
                     EXPECT_EQ(standins::host::SysEntry(SysInfoTag::RealmToBeUsedForSetup),
                               std::nullopt);
                     EXPECT_EQ(standins::sync_client::Constructions(), 0u);
                   }});
  cases.push_back({"Starter_CompanyNameNotInTheCodePage",
                   [t] {
                     OpenFile();
                     t->ArrangeAttempt(kHostBytes, Realm());
                   },
                   startNow,
                   Direction::kToWideChar,
                   CaughtWith(kAttemptPrefix),
                   {"host.SetSysEntry tag=77", "host.CreateSyncUser"},
                   nothingSent});
  cases.push_back({"Starter_CompanyFilePathNotInTheCodePage",
                   [t] {
                     standins::host::OpenCompanyFile((t->Scratch() / "caf\xE9.tcf").string());
                     t->ArrangeAttempt(kCompanyName, Realm());
                   },
                   startNow,
                   Direction::kToWideChar,
                   CaughtWith(kAttemptPrefix),
                   {"host.SetSysEntry tag=77"},
                   [](const RunRecord& /*run*/) {
                     // The readiness check fails on the path, before it starts its own client.
                     EXPECT_EQ(standins::sync_client::Constructions(), 0u);
                     EXPECT_THAT(standins::sync_client::SetupRequests(), IsEmpty());
                   }});
  cases.push_back({"Receiver_OnNotify_Opened_CompanyNameNotInTheCodePage",
                   [t] {
                     OpenFile();
                     t->ArrangeAttempt(kHostBytes, Realm());
                     Starter().StartSetupForCompanyFileAtFileOpen();
                   },
                   [] { standins::host::Deliver(kOpened, nullptr); },
                   Direction::kToWideChar,
                   CaughtWith(kAttemptPrefix),
                   {"host.SetSysEntry tag=77", "host.CreateSyncUser"},
                   nothingSent});

  // --- OrlaInformation: the licence and product readers answer empty text, the rest pass ---

  cases.push_back({"OrlaInformation_GetLicenseKey_NotInTheCodePage",
                   [] { standins::host::SetLicense(kHostBytes, kSerial); },
                   [t] { t->m_text = OrlaInformation::GetLicenseKey(); },
                   Direction::kToWideChar,
                   kSilently,
                   {},
                   [t](const RunRecord& /*run*/) { EXPECT_EQ(t->m_text, u""); }});
  cases.push_back({"OrlaInformation_GetProductId_NotInTheCodePage",
                   [] { standins::host::SetLicense(kLicence, kHostBytes); },
                   [t] { t->m_text = OrlaInformation::GetProductId(); },
                   Direction::kToWideChar,
                   kSilently,
                   {},
                   [t](const RunRecord& /*run*/) { EXPECT_EQ(t->m_text, u""); }});
  cases.push_back({"OrlaInformation_GetCurrentCompanyName_NotInTheCodePage",
                   [] {
                     OpenFile();
                     standins::host::PutSysEntry(SysInfoTag::CompanyFileName, kHostBytes);
                   },
                   [] { OrlaInformation::GetCurrentCompanyName(); },
                   Direction::kToWideChar,
                   kPasses,
                   {},
                   {}});
  cases.push_back({"OrlaInformation_GetRealmToBeUsedForSetup_NotInTheCodePage",
                   [] {
                     OpenFile();
                     standins::host::PutSysEntry(SysInfoTag::RealmToBeUsedForSetup, kHostBytes);
                   },
                   [] { OrlaInformation::GetRealmToBeUsedForSetup(); },
                   Direction::kToWideChar,
                   kPasses,
                   {},
                   {}});
  cases.push_back({"OrlaInformation_SetRealmToBeUsedForSetup_NotInTheCodePage",
                   [] { OpenFile(); },
                   [] { OrlaInformation::SetRealmToBeUsedForSetup(std::u16string(kAccented)); },
                   Direction::kToMultiByte,
                   kPasses,
                   {},
                   [](const RunRecord& /*run*/) {
                     EXPECT_EQ(standins::host::SysEntry(SysInfoTag::RealmToBeUsedForSetup),
                               std::nullopt);
                   }});
  cases.push_back({"OrlaInformation_SetVovuVedaDOCoreCompanyID_NotInTheCodePage",
                   [] { OpenFile(); },
                   [] { OrlaInformation::SetVovuVedaDOCoreCompanyID(u"compa\u00F1\u00EDa-5521"); },
                   Direction::kToMultiByte,
                   kPasses,
                   {},
                   [](const RunRecord& /*run*/) {
                     EXPECT_EQ(standins::host::SysEntry(SysInfoTag::VovuVedaDOCoreCompanyID),
                               std::nullopt);
                   }});

  // --- The identity cache lets conversion errors pass ---

  cases.push_back({"Cache_CacheSyncParameters_IdentityNotInTheCodePage",
                   [t] {
                     t->UseMode(StorageMode::kPreferences);
                     OpenFile();
                     t->BuildCache();
                   },
                   [t] {
                     t->Cache().CacheSyncParameters(u"nexa-\u00E9-7731", t->PrimaryCredentials(),
                                                    u"opaque-primary-4f2a");
                   },
                   Direction::kToMultiByte,
                   kPasses,
                   {},  // the identity is the first value written
                   {}});
  // The credential text is form-URL encoded UTF-8, so it holds any credential.
  cases.push_back({"Cache_CacheSyncParameters_CredentialNotInTheCodePage_Preferences",
                   [t] {
                     t->UseMode(StorageMode::kPreferences);
                     OpenFile();
                     t->BuildCache();
                   },
                   [t] {
                     t->Cache().CacheSyncParameters(Wide(kPrimaryId), t->AccentedCredentials(),
                                                    u"opaque-primary-4f2a");
                   },
                   Direction::kNone,
                   kPasses,
                   {"host.SetUserDBPreference name=NEXA_USER_IDENTITY",
                    "host.SetUserDBPreference name=NEXA_OPAQUE_TOKEN",
                    "host.SetUserDBPreference name=OAUTH_CREDENTIALS",
                    // cleared: the first save into the file inherits no names
                    "host.SetUserDBPreference name=NEXA_USER_FIRST_NAME",
                    "host.SetUserDBPreference name=NEXA_USER_LAST_NAME",
                    "host.SetUserDBPreference name=NEXA_USER_IDENTITY_SECONDARY",
                    "host.SetUserDBPreference name=NEXA_OPAQUE_TOKEN_SECONDARY"},
                   {}});
  // A token record field is 8-bit text: the token store is left, and released, on the way.
  cases.push_back(
      {"Cache_CacheSyncParameters_CredentialNotInTheCodePage_TokenStore",
       [t] {
         t->UseMode(StorageMode::kTokenStore);
         OpenFile();
         t->BuildCache();
       },
       [t] {
         t->Cache().CacheSyncParameters(Wide(kPrimaryId), t->AccentedCredentials(),
                                        u"opaque-primary-4f2a");
       },
       Direction::kToMultiByte,
       kPasses,
       {},  // every field is converted before anything of the set is written
       [t](const RunRecord& /*run*/) {
         EXPECT_EQ(standins::installer::GetRecord(t->InstallerDataDir(), kLicence, kPrimaryId),
                   std::nullopt);
       }});
  cases.push_back({"Cache_Construct_StoredIdentityNotInTheCodePage",
                   [t] {
                     t->UseMode(StorageMode::kPreferences);
                     OpenFile();
                     standins::host::PutPreference(kUser, "NEXA_USER_IDENTITY", kHostBytes);
                   },
                   [t] { t->BuildCache(); },
                   Direction::kToWideChar,
                   kPasses,
                   {},
                   {}});
  cases.push_back({"Cache_Construct_TokenRecordNotInTheCodePage",
                   [t] {
                     t->UseMode(StorageMode::kTokenStore);
                     OpenFile();
                     t->StoreIdentities(StorageMode::kTokenStore);
                     ASSERT_TRUE(standins::installer::PutRecord(
                         t->InstallerDataDir(), kLicence, kPrimaryId,
                         {kHostBytes, "cs", "at", "as", "auth-primary-61", "ORLADESK"}));
                   },
                   [t] { t->BuildCache(); },
                   Direction::kToWideChar,
                   kPasses,
                   {},
                   {}});
  // The notifier's handlers catch the error and log it; none reaches the host's delivery.
  cases.push_back({"Notifier_OnNotify_Opened_UnassociatedIdentityNotInTheCodePage",
                   [t] {
                     t->UseMode(StorageMode::kPreferences);
                     OpenFile();
                     t->CacheWhileHostReportsNoFile(u"nexa-\u00E9-7731", t->PrimaryCredentials());
                   },
                   [] { standins::host::Deliver(kOpened, nullptr); },
                   Direction::kToMultiByte,
                   kCaughtByNotifierOpened,
                   {},
                   [](const RunRecord& /*run*/) {
                     EXPECT_FALSE(
                         OrlaIdentityManagerCacheNotifier::Instance().HasUnassociatedTokens());
                   }});
  cases.push_back({"Notifier_OnNotify_Closing_IdentityNotInTheCodePage",
                   [t] {
                     t->UseMode(StorageMode::kPreferences);
                     OpenFile();
                     t->CacheWhileHostReportsNoFile(u"nexa-\u00E9-7731", t->PrimaryCredentials());
                   },
                   [] { standins::host::Deliver(kClosing, nullptr); },
                   Direction::kToMultiByte,
                   kCaughtByNotifierClosing,
                   {"host.ClearKeysOfOrlaIdentityManager"},
                   [t](const RunRecord& /*run*/) {
                     // The closing file takes its record and the keys with it all the same.
                     EXPECT_FALSE(t->Cache().IsLoaded());
                     EXPECT_TRUE(standins::host::IdentityManagerKeyCleared());
                   }});

  // --- The ecosystem configuration catches an unconvertible path ---

  cases.push_back({"EcoSystem_StartupDirNotInTheCodePage",
                   [t] { standins::host::SetStartupDir(t->Scratch().string() + "/\xFF/"); },
                   [] { EcoSystemConfiguration::LoadEcoSystemConfiguration(); },
                   Direction::kToWideChar,
                   CaughtWith(u"Error in loading ecosystem configuration: "),
                   {},
                   {}});
  return cases;
}

// Runs one case per test. The loop looks for the named case and returns after it, so reaching the
// end means that the name is not in the list.
TEST_P(ConversionSweep, ErrorEndsUpWhereItIsHandled) {
  for (const auto& c : Cases(this)) {
    if (c.name != GetParam()) {
      continue;
    }
    // Set before RunOnce, so the arrange step runs under ASCII too, and kept until the test
    // returns, which covers the checks as well.
    const AsciiThreadLocale ascii;
    const SweptOperation op{c.name, c.arrange, c.act, {}, {}, {}, {}};
    const RunRecord run = RunOnce(op, std::nullopt);
    Check(c, run);
    // Reached even if Check recorded failures, since a failed ASSERT there returns only from
    // Check. The total counts cases that ran, not cases that passed.
    ++SweepTotals::Global().conversionCases;
    return;
  }
  // Keeps a name without a case from passing silently, as could happen if the list came out
  // differently with a real fixture than with null.
  FAIL() << "no case " << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Sweep, ConversionSweep, ::testing::ValuesIn(ConversionSweep::Names()),
                         [](const ::testing::TestParamInfo<std::string>& param) {
                           // The case name becomes the suffix of the test name, so a single case
                           // can be selected with a GoogleTest filter.
                           return param.param;
                         });

}  // namespace
}  // namespace fault_sweep
