// The sweep's engine: the countdown over every stand-in and fault kind, and the checks that
// every run must pass whatever the operation.
#include "fault_sweep/FaultSweep.h"
#include "support/ModuleProbe.h"

#include <gmock/gmock.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>

#include "TandemUtils/host_access/CompanyInformationRetriever.h"
#include "TandemUtils/identity_cache/CredentialText.h"
#include "TandemUtils/identity_cache/OrlaIdentityManagerCacheNotifier.h"
#include "TandemUtils/platform/HostSecurity.h"
#include "TandemUtils/support/ErrorDescription.h"
#include "TandemUtils/support/TextConversion.h"
#include "TandemUtils/sync_setup/CompanyFileSyncStarter.h"
#include "standins/HostControl.h"
#include "standins/InstallerControl.h"
#include "standins/SyncClientControl.h"
#include "standins/TraceControl.h"

namespace fault_sweep {
namespace {

using DataSyncUtils::CompanyFileSyncStarter;
using DataSyncUtils::OrlaIdentityManagerCacheNotifier;
using standins::FaultPoint;
using standins::FaultRule;
using ::testing::IsEmpty;

// ResetWorld deletes this path and UseMode writes it, both below the scratch folder, so a storage
// mode chosen by one run does not carry over to the next.
constexpr char kSettingsFileName[] = "components\\Services\\PersistentAuthSettings.dat";
// ResetWorld hands this key to the host, and DecryptStored decrypts with it. Both sides must use
// the same bytes, or intact entries would be reported as text that does not decrypt.
const std::vector<unsigned char>& IdentityManagerKey() {
  static const std::vector<unsigned char> key(32, 0x3C);
  return key;
}

// Every name other than "host" and "client" selects the installer's fault point, so a misspelt
// source would arm or count the installer without any complaint.
FaultPoint& FaultsOf(std::string_view source) {
  if (source == "host") {
    return standins::host::Faults();
  }
  if (source == "client") {
    return standins::sync_client::Faults();
  }
  return standins::installer::Faults();
}

void ResetFaults() {
  for (const auto& source : kSources) {
    FaultsOf(source).Reset();
  }
}

// An error cannot cross the installer module's C boundary, so its entries only fail.
std::vector<FaultKind> KindsOf(std::string_view source) {
  if (source == "installer") {
    return {FaultKind::kFail};
  }
  return {FaultKind::kFail, FaultKind::kRaise};
}

const char* KindName(FaultKind kind) { return kind == FaultKind::kFail ? "fail" : "raise"; }

// Calls that the stand-ins journal without asking their fault point.
bool IsFaultable(const JournalEntry& entry) {
  // This filter has to match what the fault points count. Sweep takes the position of an entry
  // that passes here as the number of calls to skip, so one entry too many or too few would attach
  // a fault to the wrong call name. Sweep compares the two counts to catch that.
  if (entry.source == "host") {
    return entry.operation != "Deliver" && entry.operation != "NotificationHubUnsubscribe" &&
           entry.operation != "SubscriberRaised";
  }
  if (entry.source == "client") {
    // Only an explicit disposal asks the fault point. The one the destructor performs is
    // recognised by its detail text, since both are journaled under the same operation name.
    return !(entry.operation == "Dispose" &&
             entry.detail.find("by destructor") != std::string::npos);
  }
  // Entries of other sources, such as "trace", end here with false, because messages are not calls
  // that can fail.
  return entry.source == "installer";
}

// Stand-in calls with no failure value to answer: a failing one raises.
bool RaisesWhenFailing(const CallSite& site) {
  // Each operation named here needs a description under the same "source.operation" key in
  // DescribeRaiseOnlyCalls. Sweep looks it up with at(), which throws when the key is absent.
  if (site.source == "client") {
    return site.operation == "Construct" || site.operation == "SetupCompanyFile" ||
           site.operation == "Dispose";
  }
  return site.source == "host" && site.operation == "NotificationHubSubscribe";
}

// The key of a call that writes or changes something outside the library, or none.
std::optional<std::string> WriteKey(const JournalEntry& entry) {
  // The key must match the spelling used in an operation's allowed writes. Sys entries and
  // preferences include the detail, as in "host.SetSysEntry " followed by the journaled detail, so
  // each entry is allowed on its own; the other writes are allowed by operation name alone.
  const std::string& op = entry.operation;
  if (entry.source == "host") {
    if (op == "SetSysEntry" || op == "SetUserDBPreference") {
      return "host." + op + " " + entry.detail;
    }
    if (op == "CreateSyncUser" || op == "ClearKeysOfOrlaIdentityManager") {
      return "host." + op;
    }
  }
  if (entry.source == "client" && op == "SetupCompanyFile") {
    return std::string("client.") + op;
  }
  if (entry.source == "installer" && (op == "SaveOauthData" || op == "DeleteOauthData")) {
    return "installer." + op;
  }
  return std::nullopt;
}

// A message that reports a caught error.
bool IsErrorReport(const Message& message) {
  // The first text may stand anywhere in the message, since each handler puts its own words before
  // it; the second must open the message. Messages about a plain failed result match neither, so
  // they may appear in runs where no error was raised.
  return message.text.find(u"Exception: ") != std::u16string::npos ||
         message.text.starts_with(u"Error in loading ecosystem configuration: ");
}

std::string Utf8(const std::u16string& text) { return standins::trace::ToUtf8(text); }

std::string Describe(const std::exception_ptr& error) {
  return Utf8(TandemUtils::DescribeError(error));
}

std::size_t Count(const std::vector<JournalEntry>& journal, std::string_view source,
                  std::string_view operation) {
  std::size_t count = 0;
  for (const auto& entry : journal) {
    if (entry.source == source && entry.operation == operation) {
      ++count;
    }
  }
  return count;
}

// Position of the first trace message with exactly `text`.
std::optional<std::size_t> FindTrace(const std::vector<JournalEntry>& journal,
                                     std::string_view text) {
  for (std::size_t i = 0; i < journal.size(); ++i) {
    if (journal[i].source == "trace" && journal[i].detail == text) {
      return i;
    }
  }
  return std::nullopt;
}

// A subscriber of the test's own, to provoke the hub's subscription error.
class ProbeSubscriber : public CNotify<CNotifyDataOpenSystem> {
 public:
  void OnNotify(const CNotifyDataOpenSystem* /*pNotify*/) override {}
};

void ExpectModuleUnloaded() {
  EXPECT_FALSE(tandem_test::IsModuleLoaded(SweepTest::ModulePath()))
      << "the installer module is still loaded";
}

// The attempt's client is disposed last: no client call and no message of the attempt after
// its disposal. Only the opened handler may still report an error the disposal raised.
void ExpectClientDisposedLast(const std::vector<JournalEntry>& journal) {
  // The loop keeps the last explicit disposal it meets. A run without one, for instance because no
  // client was constructed, has nothing to check.
  std::optional<std::size_t> disposal;
  for (std::size_t i = 0; i < journal.size(); ++i) {
    if (journal[i].source == "client" && journal[i].operation == "Dispose" &&
        journal[i].detail.find("by destructor") == std::string::npos) {
      disposal = i;
    }
  }
  if (!disposal) {
    return;
  }
  for (std::size_t i = *disposal + 1; i < journal.size(); ++i) {
    // A disposal by destructor is skipped in the search above but still counts here: journaled
    // after the explicit one, it is a client call too many.
    EXPECT_NE(journal[i].source, "client")
        << "client call after the disposal: " << journal[i].operation;
    if (journal[i].source == "trace") {
      EXPECT_TRUE(
          journal[i].detail.starts_with("Error while StartSetupForCompanyFileNow. Exception: "))
          << "message after the client's disposal: " << journal[i].detail;
    }
  }
}

// Rules of the error paths that hold for every operation that reaches them.
void ExpectPathRules(const RunRecord& run) {
  const auto& journal = run.journal;

  // A sync database user that could not be created ends the attempt: no request goes out.
  if (run.Faulted("host", "CreateSyncUser")) {
    // The rule holds for both fault kinds, because Faulted compares only the source and operation
    // of the site and not how the call went wrong.
    EXPECT_EQ(Count(journal, "client", "SetupCompanyFile"), 0u);
  }

  // A refused readiness check ends the attempt before the client is started.
  if (auto refusal = FindTrace(journal, "Company file is not ready for Sync. Cannot start Sync.")) {
    // Scanning starts behind the message, so calls made before the refusal, including those of the
    // readiness check itself, are not held against the run.
    for (std::size_t i = *refusal + 1; i < journal.size(); ++i) {
      const auto& entry = journal[i];
      EXPECT_FALSE(entry.source == "client" ||
                   (entry.source == "host" && entry.operation == "CreateSyncUser"))
          << entry.source << "." << entry.operation << " after a refused readiness check";
    }
  }

  // A token record that could not be removed keeps the preference entries.
  for (const char* failure :
       {"Failed to remove user data from user file.", "Failed to remove secondary user data."}) {
    // The two messages are looked up separately, and each one found forbids every later preference
    // write, whichever identity that write belongs to.
    if (auto at = FindTrace(journal, failure)) {
      for (std::size_t i = *at + 1; i < journal.size(); ++i) {
        EXPECT_FALSE(journal[i].source == "host" && journal[i].operation == "SetUserDBPreference")
            << "preference written after a failed removal: " << journal[i].detail;
      }
    }
  }
}

// Credentials read back from an encrypted preference entry; nullopt when it does not decrypt.
std::optional<std::string> DecryptStored(const std::string& cipherText) {
  // The area starts zero-filled, so decrypted text shorter than the buffer is followed by a zero
  // byte. The string built at the end depends on that, since it is read up to the first zero and
  // no length is passed.
  unsigned char area[4096] = {};
  const Status status =
      DecryptSensitiveData(reinterpret_cast<const unsigned char*>(cipherText.data()),
                           static_cast<uint32_t>(cipherText.size()), IdentityManagerKey().data(),
                           static_cast<int32_t>(IdentityManagerKey().size()), area, sizeof area, 0);
  if (!status.Succeeded()) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(area));
}

// Only the four key values are compared, so a difference in anything else the credentials object
// may hold goes unnoticed here.
bool SameValues(const OAuthCredentials& a, const OAuthCredentials& b) {
  return a.AccessKey() == b.AccessKey() && a.AccessKeySecret() == b.AccessKeySecret() &&
         a.ConsumerKey() == b.ConsumerKey() && a.ConsumerKeySecret() == b.ConsumerKeySecret();
}

// An absent value becomes an empty string, so a token record with an empty field equals
// credentials that lack the value.
std::string Text(const OAuthCredentials::Text& value) { return value ? Utf8(*value) : ""; }

}  // namespace

// The index counts from zero and the printed number from one: a site with source "client",
// operation "Construct", no detail and index 0 reads "client.Construct #1". To arm that fault
// again, skip one call fewer than the printed number.
std::string CallSite::Name() const {
  return source + "." + operation + (detail.empty() ? "" : "(" + detail + ")") + " #" +
         std::to_string(index + 1);
}

bool RunRecord::Faulted(std::string_view source, std::string_view operation) const {
  // The site is filled in by Sweep only after a fault has fired, so this answers false for the
  // fault-free run.
  return site && site->source == source && site->operation == operation;
}

std::size_t SweepSize::CallSites() const {
  std::size_t total = 0;
  for (const auto& [source, count] : sites) {
    total += count;
  }
  return total;
}

// The prefix stays empty because CheckOutcome expects no report at all when the error travels on
// to the caller.
Handling Passes() { return {Reach::kPasses, {}}; }
// The prefix is everything the report says before the error's description. CheckOutcome compares
// prefix plus description with the whole message, so trailing spaces and punctuation matter.
Handling CaughtWith(std::u16string prefix) { return {Reach::kCaught, std::move(prefix)}; }

// GetActiveFileMgr belongs to the licence read only when GetLicenseNumber comes directly after it.
// For the host calls GetActiveFileMgr, GetLicenseNumber, GetActiveFileMgr, SetSysEntry, indexes 0
// and 1 give true and index 2 gives false. The bounds test inside the lambda lets the last index
// ask about its successor.
bool InsideLicenceRead(const std::vector<CallSite>& sites, std::size_t index) {
  const auto is = [&](std::size_t i, const char* operation) {
    return i < sites.size() && sites[i].source == "host" && sites[i].operation == operation;
  };
  return is(index, "GetLicenseNumber") ||
         (is(index, "GetActiveFileMgr") && is(index + 1, "GetLicenseNumber"));
}

SweepTotals& SweepTotals::Global() {
  // One object serves the whole process: each completed Sweep adds to it, and TotalsPrinter reads
  // it after the tests.
  static SweepTotals totals;
  return totals;
}

// --- Fixture ---

void SweepTest::SetUp() {
  TandemTest::SetUp();
  // The eight values all differ, so a check that finds a swapped field or the other identity's
  // credentials cannot pass by coincidence.
  const auto madeUp = [this](const char16_t* ak, const char16_t* as, const char16_t* ck,
                             const char16_t* cs) {
    auto credentials = std::make_shared<OAuthCredentials>();
    credentials->AccessKey(Secret(std::u16string(ak)));
    credentials->AccessKeySecret(Secret(std::u16string(as)));
    credentials->ConsumerKey(Secret(std::u16string(ck)));
    credentials->ConsumerKeySecret(Secret(std::u16string(cs)));
    return credentials;
  };
  m_primary = madeUp(u"pk-access-8d1f", u"pk-secret-2c9e", u"pk-consumer-5b7a", u"pk-csecret-9e3d");
  m_secondary =
      madeUp(u"sk-access-41c0", u"sk-secret-7a52", u"sk-consumer-03fe", u"sk-csecret-b6d9");
  Secret(std::u16string(kRealm));
  // These two texts are the opaque tokens StoreIdentities puts into the preferences. Change them
  // in both places together.
  Secret(std::string("opaque-primary-4f2a"));
  Secret(std::string("opaque-second-91bd"));
}

void SweepTest::TearDown() {
  TandemTest::TearDown();
  m_cache.reset();
  // The starter is a single instance shared by all tests in the process, so parameters or an armed
  // hook left in it would reach the next test.
  CompanyFileSyncStarter::Instance().ClearSyncSetupInformation();
}

std::string SweepTest::ModulePath() {
  // The folder is the one ResetWorld gives the host as startup directory, so the check for a
  // loaded module looks at the same file location.
  return std::string(SWEEP_INSTALLER_DIR) + "/" + tandem_test::kInstallerModuleFile;
}

void SweepTest::ResetWorld() {
  m_cache.reset();
  m_text.clear();
  m_flag = false;
  m_values.clear();
  CompanyFileSyncStarter::Instance().ClearSyncSetupInformation();
  standins::host::Reset();  // closes any open company file, without notifications
  standins::sync_client::Reset();
  standins::installer::Reset();

  // These are defaults for the run. An arrange or a test may replace them afterwards, but a value
  // set before this reset is lost.
  standins::host::SetStartupDir(std::string(SWEEP_INSTALLER_DIR) + "/");
  standins::host::SetDirectory(BaseDirectory::MachineSettings, m_scratch.Text() + "/");
  standins::host::SetDirectory(BaseDirectory::InstallerData, InstallerDataDir().string());
  standins::host::SetLicense(kLicence, kSerial);
  standins::host::SetIdentityManagerKey(IdentityManagerKey());
  standins::host::SetVersion(COrlaSysVersion{31, 2, 1, 7});
  // A folder or file that does not exist is the normal case for a first run. The overloads taking
  // an error code report problems there instead of throwing, and the result is deliberately not
  // looked at.
  std::error_code ignored;
  std::filesystem::remove_all(InstallerDataDir(), ignored);
  std::filesystem::remove(m_scratch / kSettingsFileName, ignored);

  // The identity notifier outlives every run. Credentials an earlier run left waiting for a file
  // are dropped by an opened notification while no file is open (it saves nothing), and a cache
  // built with no file open replaces the earlier run's cache.
  if (OrlaIdentityManagerCacheNotifier::Instance().HasUnassociatedTokens()) {
    standins::host::Deliver(NotificationKind::CompanyFileOpened, nullptr);
  }
  { const OrlaIdentityManagerCache neutral; }

  // The counts are taken after the neutral cache is gone and before anything is arranged, so
  // subscribers beyond them come from the run itself.
  m_baseOpened = standins::host::SubscriberCount(NotificationKind::CompanyFileOpened);
  m_baseClosing = standins::host::SubscriberCount(NotificationKind::CompanyFileClosing);
  ResetFaults();
  standins::trace::Clear();
  standins::CallJournal::Global().Clear();
}

RunRecord SweepTest::RunOnce(const SweptOperation& op, const std::optional<Fault>& fault) {
  ResetWorld();
  // The arrangement runs with no fault armed. The counters, messages and journal are then cleared
  // again, so that counting starts with the first call of the operation under test.
  op.arrange();
  ResetFaults();
  standins::trace::Clear();
  standins::CallJournal::Global().Clear();
  if (fault) {
    // The rule covers any operation of the chosen source and lets skipCalls calls through first: 0
    // hits the first call, 2 hits the third. The other sources stay without a rule.
    FaultsOf(fault->source).Arm(FaultRule{"*", fault->kind, fault->skipCalls, false});
  }

  RunRecord run;
  try {
    op.act();
  } catch (...) {
    // The error is kept instead of handled, because whether it may reach the caller depends on the
    // site, and CheckOutcome decides that later.
    run.escaped = std::current_exception();
  }
  for (const auto& source : kSources) {
    // The counters have to be read before the reset that follows. Sweep uses faultsFired to see
    // whether the countdown has passed the last call.
    run.callsSeen[source] = FaultsOf(source).CallsSeen();
    run.faultsFired += FaultsOf(source).FaultsFired();
  }
  ResetFaults();  // nothing the checks do may meet a fault
  run.journal = standins::CallJournal::Global().Entries();
  run.messages = standins::trace::Captured();
  return run;
}

void SweepTest::DescribeRaiseOnlyCalls() {
  // The descriptions do not change between sweeps, so a filled map is kept.
  if (!m_raiseOnlyDescriptions.empty()) {
    return;
  }
  const auto describe = [](std::string_view source, const char* operation,
                           const std::function<void()>& provoke) -> std::u16string {
    ResetFaults();
    // The rule names a single operation, so the client constructed ahead of SetupCompanyFile or
    // Dispose passes and only the call in question fails.
    FaultsOf(source).Arm(FaultRule{operation, FaultKind::kFail, 0, false});
    std::u16string description;
    try {
      provoke();
      ADD_FAILURE() << source << "." << operation << " did not raise when failing";
    } catch (...) {
      // The text comes from the library's own describing function, the one Describe also uses, so
      // expected and reported errors are worded alike.
      description = TandemUtils::DescribeCurrentError();
    }
    ResetFaults();
    return description;
  };
  m_raiseOnlyDescriptions["client.Construct"] =
      describe("client", "Construct", [] { const TandemServiceClient client; });
  m_raiseOnlyDescriptions["client.SetupCompanyFile"] = describe("client", "SetupCompanyFile", [] {
    TandemServiceClient client;
    client.SetupCompanyFile(nullptr, nullptr, nullptr);
  });
  m_raiseOnlyDescriptions["client.Dispose"] = describe("client", "Dispose", [] {
    TandemServiceClient client;
    client.Dispose();
  });
  m_raiseOnlyDescriptions["host.NotificationHubSubscribe"] =
      describe("host", "NotificationHubSubscribe", [] { const ProbeSubscriber probe; });
  standins::sync_client::Reset();
}

SweepSize SweepTest::Sweep(const SweptOperation& op) {
  DescribeRaiseOnlyCalls();
  SweepSize size;
  const auto failureParts = [] {
    // A passing EXPECT adds no part to the test result, so a higher count after a run means that
    // one of its checks failed.
    return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  };
  constexpr int kMaxFailingRuns = 3;  // enough to see a pattern, without a flood
  int failingRuns = 0;

  // The fault-free run supplies the list of call sites for the whole sweep, and it has to pass the
  // same checks before its journal means much.
  const RunRecord baseline = RunOnce(op, std::nullopt);
  ++size.runs;
  {
    SCOPED_TRACE(op.name + ": fault-free run");
    EXPECT_EQ(baseline.faultsFired, 0);
    // The handling has no influence here: no error was raised, and CheckOutcome looks at it only
    // when one was.
    CheckRun(op, baseline, Passes());
  }

  std::map<std::string, std::vector<CallSite>> sites;
  for (const auto& entry : baseline.journal) {
    if (!IsFaultable(entry)) {
      continue;
    }
    auto& list = sites[entry.source];
    // The index is the list's size before the insertion, counted per source. A journal of host,
    // client, host gives host sites 0 and 1 and client site 0.
    list.push_back(CallSite{entry.source, entry.operation, entry.detail, list.size()});
  }

  for (const auto& source : kSources) {
    // A source the operation never calls gets an empty list. It still costs one run per fault
    // kind, which confirms that no fault fires.
    const auto& list = sites[source];
    size.sites[source] = list.size();
    // The journal names the calls the fault point counts, so site n is the call that faults.
    EXPECT_EQ(list.size(), static_cast<std::size_t>(baseline.callsSeen.at(source)))
        << op.name << ": the journal does not name every call the " << source << " fault point saw";
    for (const FaultKind kind : KindsOf(source)) {
      // The loop has no bound of its own and ends when a run gets through without meeting its
      // fault. With three host sites, n = 0, 1 and 2 fault and n = 3 does not, so the two kinds
      // together take 6 faulted runs and 8 runs in all.
      for (std::size_t n = 0;; ++n) {
        RunRecord run = RunOnce(op, Fault{source, kind, static_cast<int>(n)});
        ++size.runs;
        if (run.faultsFired == 0) {
          EXPECT_EQ(n, list.size())
              << op.name << ": the countdown over " << source << " stopped early";
          break;
        }
        // This stands before list[n] is used, which would otherwise read past the end. A fault
        // firing here means the operation made more calls than before although nothing had
        // disturbed it yet, so its call sequence does not repeat.
        if (n >= list.size()) {
          ADD_FAILURE() << op.name << ": more " << source << " calls than the fault-free run";
          break;
        }
        ++size.faultedRuns;
        // The site, the list and the kind must be set before CheckRun, because the path rules and
        // an operation's own checks ask the record which call was faulted.
        run.site = list[n];
        run.sites = list;
        run.kind = kind;
        // A run of kind raise always expects an error; one of kind fail expects it only from calls
        // with no failure value. For the rest raised stays empty, which tells CheckOutcome that no
        // error may show up anywhere.
        if (kind == FaultKind::kRaise) {
          run.raised = u"standins::InjectedError: injected fault in " +
                       TandemUtils::ToWideChar(source + "." + list[n].operation);
        } else if (RaisesWhenFailing(list[n])) {
          run.raised = m_raiseOnlyDescriptions.at(source + "." + list[n].operation);
        }

        const int partsBefore = failureParts();
        {
          SCOPED_TRACE(op.name + ": " + KindName(kind) + " at " + list[n].Name());
          // The handling is asked for per site, with the whole list at hand, so that an operation
          // can judge a call by its neighbours, as InsideLicenceRead does.
          CheckRun(op, run, op.handling(list, n));
        }
        // The counter rises only when the run added failures, since the second operand is
        // evaluated only then. The third failing run ends the sweep early: the sizes returned are
        // partial, and neither the summary line nor the global totals include them.
        if (failureParts() != partsBefore && ++failingRuns == kMaxFailingRuns) {
          ADD_FAILURE() << op.name << ": sweep stopped after " << kMaxFailingRuns
                        << " failing runs";
          return size;
        }
      }
    }
  }

  std::printf(
      "[  SWEEP   ] %s: %zu call sites (host %zu, client %zu, installer %zu) x fault kinds "
      "(fail, raise; installer fail only) = %zu faulted runs, %zu runs in all\n",
      op.name.c_str(), size.CallSites(), size.sites["host"], size.sites["client"],
      size.sites["installer"], size.faultedRuns, size.runs);
  // A test that sweeps more than one operation overwrites these properties, so they describe its
  // last sweep, while the global totals add up.
  RecordProperty("call_sites", static_cast<int>(size.CallSites()));
  RecordProperty("faulted_runs", static_cast<int>(size.faultedRuns));
  auto& totals = SweepTotals::Global();
  ++totals.operations;
  totals.callSites += size.CallSites();
  totals.faultedRuns += size.faultedRuns;
  totals.runs += size.runs;
  return size;
}

void SweepTest::CheckRun(const SweptOperation& op, const RunRecord& run, const Handling& handling) {
  // The outcome checks judge where the error ended up, the effects checks what the run left
  // behind. Both run even if the first reports failures, as neither uses fatal assertions.
  CheckOutcome(run, handling);
  CheckEffects(op, run);
}

std::vector<Message> SweepTest::ErrorReports(const RunRecord& run) {
  std::vector<Message> reports;
  for (const auto& message : run.messages) {
    if (IsErrorReport(message)) {
      reports.push_back(message);
    }
  }
  return reports;
}

void SweepTest::CheckOutcome(const RunRecord& run, const Handling& handling) {
  const std::vector<Message> reports = ErrorReports(run);
  // A subscriber that lets an error out into the notification delivery is journaled under this
  // name. Each branch below expects none, so an error that vanishes that way is noticed even if
  // the caller saw nothing.
  const std::size_t intoDelivery = Count(run.journal, "host", "SubscriberRaised");

  if (!run.raised) {
    // A failed result is no error: the library raises none of its own.
    EXPECT_FALSE(run.escaped) << "an error reached the caller: " << Describe(run.escaped);
    EXPECT_THAT(reports, IsEmpty());
    EXPECT_EQ(intoDelivery, 0u);
  } else {
    switch (handling.reach) {
      case Reach::kPasses:
        // Comparing the full description, not just the presence of an error, also catches one that
        // was replaced or reworded on its way up.
        if (run.escaped) {
          EXPECT_EQ(Describe(run.escaped), Utf8(*run.raised)) << "not the error that was raised";
        } else {
          ADD_FAILURE() << "the error did not reach the caller";
        }
        EXPECT_THAT(reports, IsEmpty());
        EXPECT_EQ(intoDelivery, 0u);
        break;
      case Reach::kCaught:
        EXPECT_FALSE(run.escaped) << "an error reached the caller: " << Describe(run.escaped);
        // Exactly one report is accepted, so an error logged at two levels fails. With the prefix
        // "Error while StartSetupForCompanyFileNow. Exception: " and a raise at client.Dispose,
        // the message must end in "standins::InjectedError: injected fault in client.Dispose".
        EXPECT_THAT(reports,
                    ::testing::ElementsAre(tandem_test::Error(handling.prefix + *run.raised)));
        EXPECT_EQ(intoDelivery, 0u);
        break;
      case Reach::kCaughtSilently:
        EXPECT_FALSE(run.escaped) << "an error reached the caller: " << Describe(run.escaped);
        EXPECT_THAT(reports, IsEmpty());
        EXPECT_EQ(intoDelivery, 0u);
        break;
    }
  }
}

void SweepTest::CheckEffects(const SweptOperation& op, const RunRecord& run) {
  // Released on every path: no sync client alive, the installer module unloaded, and the
  // attempt's client disposed after everything else.
  EXPECT_EQ(standins::sync_client::LiveClients(), 0u) << "a sync client was not disposed";
  ExpectModuleUnloaded();
  ExpectClientDisposedLast(run.journal);

  // This is a copy, so writes that are allowed only on this run's path can be merged in without
  // widening the operation's list for later runs.
  std::set<std::string> allowed = op.writes;
  if (op.writesOnPath) {
    allowed.merge(op.writesOnPath(run));
  }
  // Only writes outside the allowed set are reported. A permitted write that did not happen passes
  // here and has to be caught by the operation's afterRun.
  for (const auto& entry : run.journal) {
    if (auto key = WriteKey(entry)) {
      EXPECT_TRUE(allowed.count(*key) != 0) << "unexpected write: " << *key;
    }
  }
  ExpectPathRules(run);
  if (op.afterRun) {
    op.afterRun(run);
  }
}

// --- The world of the arranges ---

void SweepTest::UseMode(StorageMode mode) const {
  // The path names sub-folders on Windows (one file name with backslashes on POSIX).
  std::filesystem::create_directories((m_scratch / kSettingsFileName).parent_path());
  std::ofstream out(m_scratch / kSettingsFileName, std::ios::trunc);
  out << "[MISC]\nAUTH_TOKENS_FROM_FILE=" << (mode == StorageMode::kPreferences ? 0 : 1) << "\n";
  ASSERT_TRUE(out.good());
}

void SweepTest::OpenFile() { standins::host::OpenCompanyFile(":memory:"); }

std::shared_ptr<NexaUserInfo> SweepTest::PrimaryUserInfo() {
  // The first value matches the id that StoreIdentities writes into the primary token record.
  return std::make_shared<NexaUserInfo>(u"auth-primary-61", true, u"ada", u"ada@example.com",
                                        u"ada", u"Lovelace", u"Ada", u"");
}

void SweepTest::StoreIdentities(StorageMode mode, bool withoutPrimaryTokenRecord) {
  using standins::host::PutPreference;
  // The names and ids go into the preferences in both modes; only the place of the credentials
  // differs. The mode given here does not write the settings file, so it has to agree with the one
  // passed to UseMode.
  PutPreference(kUser, "NEXA_USER_IDENTITY", kPrimaryId);
  PutPreference(kUser, "NEXA_USER_FIRST_NAME", "Ada");
  PutPreference(kUser, "NEXA_USER_LAST_NAME", "Lovelace");
  PutPreference(kUser, "NEXA_USER_IDENTITY_SECONDARY", kSecondaryId);
  PutPreference(kUser, "NEXA_USER_FIRST_NAME_SECONDARY", "Alan");
  PutPreference(kUser, "NEXA_USER_LAST_NAME_SECONDARY", "Turing");

  const auto& primary = PrimaryCredentials();
  const auto& secondary = SecondaryCredentials();
  DataSyncUtils::CompanyInformationRetriever retriever;
  const auto storeEncrypted = [&](const char* name, const OAuthCredentials& credentials) {
    // The entry is encoded and encrypted by the library's own code, and
    // ExpectStoredCredentialsWhole reverses it with DecryptStored and Decode. The assertion leaves
    // only this lambda when it fails, so the remaining entries are still stored.
    ASSERT_TRUE(retriever.SetUserPreferneceEncrypted(
        name, TandemUtils::ToMultiByte(DataSyncUtils::CredentialText::Encode(credentials))));
  };
  const auto storeRecord = [&](const char* id, const OAuthCredentials& credentials,
                               const char* oathId) {
    ASSERT_TRUE(standins::installer::PutRecord(
        InstallerDataDir(), kLicence, id,
        {Text(credentials.ConsumerKey()), Text(credentials.ConsumerKeySecret()),
         Text(credentials.AccessKey()), Text(credentials.AccessKeySecret()), oathId, "ORLADESK"}));
  };
  if (mode == StorageMode::kPreferences) {
    PutPreference(kUser, "NEXA_OPAQUE_TOKEN", "opaque-primary-4f2a");
    PutPreference(kUser, "NEXA_OPAQUE_TOKEN_SECONDARY", "opaque-second-91bd");
    storeEncrypted("OAUTH_CREDENTIALS", *primary);
    storeEncrypted("OAUTH_CREDENTIALS_SECONDARY", *secondary);
    return;
  }
  // In this variant the primary credentials remain in the preferences although token records are
  // in use, while the secondary has its record. In preferences mode the flag has no effect,
  // because the function has already returned.
  if (withoutPrimaryTokenRecord) {
    storeEncrypted("OAUTH_CREDENTIALS", *primary);
  } else {
    storeRecord(kPrimaryId, *primary, "auth-primary-61");
  }
  storeRecord(kSecondaryId, *secondary, "auth-second-17");
}

// On a second call the new cache is constructed before the old one is destroyed, so both exist for
// a moment. ResetWorld drops the old one first.
void SweepTest::BuildCache() { m_cache = std::make_unique<OrlaIdentityManagerCache>(); }

SweepTest::CredentialStores SweepTest::Stored(StorageMode mode, bool withoutPrimaryTokenRecord) {
  // The result must mirror what StoreIdentities places for the same arguments. Token mode without
  // the primary record, for example, gives primaryEntry and secondaryRecord true and the other two
  // places false. The mayClear flags are left for the caller to set.
  CredentialStores stores;
  if (mode == StorageMode::kPreferences) {
    stores.primaryEntry = stores.secondaryEntry = true;
  } else {
    stores.primaryEntry = withoutPrimaryTokenRecord;
    stores.primaryRecord = !withoutPrimaryTokenRecord;
    stores.secondaryRecord = true;
  }
  return stores;
}

void SweepTest::ExpectStoredCredentialsWhole(const RunRecord& run,
                                             const CredentialStores& stores) const {
  // The identity cache uses no store whose "Initialize" failed: it calls no other entry.
  const auto& journal = run.journal;
  if (run.Faulted("installer", "Initialize")) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < journal.size(); ++i) {
      // The site's index counts installer calls only, while the journal mixes all sources. The
      // counter advances just for installer entries, because the first test short-circuits: index
      // 2 stops at the third installer entry wherever it stands.
      if (journal[i].source != "installer" || seen++ != run.site->index) {
        continue;
      }
      for (std::size_t j = i + 1; j < journal.size(); ++j) {
        if (journal[j].source == "installer") {
          // Only the next installer call is examined. Another Initialize there is a new attempt
          // and allowed; no further installer call at all is fine too.
          EXPECT_EQ(journal[j].operation, "Initialize")
              << "entry called on a store whose Initialize failed";
          break;
        }
      }
      break;
    }
  }

  // The credential pointers are borrowed from the fixture's members, which outlive this table.
  struct Identity {
    const char* id;
    const char* entry;
    const OAuthCredentials* credentials;
    bool entryStored;
    bool recordStored;
    bool mayClear;
  };
  const Identity identities[] = {
      {kPrimaryId, "OAUTH_CREDENTIALS", m_primary.get(), stores.primaryEntry, stores.primaryRecord,
       stores.mayClearPrimary},
      {kSecondaryId, "OAUTH_CREDENTIALS_SECONDARY", m_secondary.get(), stores.secondaryEntry,
       stores.secondaryRecord, stores.mayClearSecondary},
  };
  for (const auto& identity : identities) {
    // The encrypted preference entry: the identity's credentials, or cleared.
    const std::optional<std::string> stored =
        standins::host::IsCompanyFileOpen() ? standins::host::Preference(kUser, identity.entry)
                                            : std::nullopt;
    // Any text found is checked, even where none was stored beforehand, so an entry the operation
    // has newly written must also hold the right identity's credentials.
    if (stored && !stored->empty()) {
      const std::optional<std::string> plain = DecryptStored(*stored);
      if (!plain) {
        ADD_FAILURE() << identity.entry << " holds text that does not decrypt";
      } else {
        EXPECT_TRUE(
            SameValues(*DataSyncUtils::CredentialText::Decode(TandemUtils::ToWideChar(*plain)),
                       *identity.credentials))
            << identity.entry << " holds other credentials";
      }
    } else if (identity.entryStored && !identity.mayClear) {
      ADD_FAILURE() << identity.entry << " was lost";
    }

    // The token record: the identity's credentials, or removed.
    const auto record = standins::installer::GetRecord(InstallerDataDir(), kLicence, identity.id);
    if (record) {
      const auto& c = *identity.credentials;
      EXPECT_EQ(record->consumerKey, Text(c.ConsumerKey())) << identity.id;
      EXPECT_EQ(record->consumerSecret, Text(c.ConsumerKeySecret())) << identity.id;
      EXPECT_EQ(record->accessToken, Text(c.AccessKey())) << identity.id;
      EXPECT_EQ(record->accessSecret, Text(c.AccessKeySecret())) << identity.id;
      EXPECT_EQ(record->oauthSource, "ORLADESK") << identity.id;
    } else if (identity.recordStored && !identity.mayClear) {
      ADD_FAILURE() << "the token record of " << identity.id << " was lost";
    }
  }
}

namespace {

// Prints the totals of every sweep this process ran when the program ends.
class TotalsPrinter : public ::testing::Environment {
 public:
  void TearDown() override {
    const SweepTotals& totals = SweepTotals::Global();
    // A program that ran neither a completed sweep nor a conversion case prints nothing; one of
    // the two is enough for the line to appear.
    if (totals.operations == 0 && totals.conversionCases == 0) {
      return;
    }
    std::printf(
        "[  SWEEP   ] matrix: %zu operations, %zu call sites, fault kinds fail and raise "
        "(installer fail only): %zu faulted runs, %zu runs in all; %zu text conversion cases\n",
        totals.operations, totals.callSites, totals.faultedRuns, totals.runs,
        totals.conversionCases);
  }
};

// GoogleTest takes environments before main runs the tests.
// NOLINTNEXTLINE(cert-err58-cpp)
[[maybe_unused]] ::testing::Environment* const kTotalsPrinter =
    ::testing::AddGlobalTestEnvironment(new TotalsPrinter);

}  // namespace

}  // namespace fault_sweep
