// The fault-injection sweep: runs one library operation once without faults, then once for every
// platform call it reaches with that call failing and once with it raising (countdown: the 1st
// call of a stand-in faults, then the 2nd, ... until a run reaches no fault), and checks every
// run for where the error ended up, what was released and what was written.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "TandemUtils/identity_cache/OrlaIdentityManagerCache.h"
#include "standins/Support.h"
#include "support/ScratchDir.h"
#include "support/TandemTest.h"

namespace fault_sweep {

using DataSyncUtils::OrlaIdentityManagerCache;
using standins::FaultKind;
using standins::JournalEntry;
using tandem_test::Message;

// The stand-ins that have a fault point, in the order the sweep visits them.
inline const std::vector<std::string> kSources = {"host", "client", "installer"};

// One platform call that an operation reaches, as its fault-free run made it.
struct CallSite {
  std::string source;     // "host", "client" or "installer"
  std::string operation;  // "GetSysEntry", "Construct", "SaveOauthData", ...
  std::string detail;     // the journal's non-secret detail, "tag=66", ...
  std::size_t index = 0;  // position among the faultable calls of its stand-in
  std::string Name() const;
};

// Where an error raised at a call site must end up.
enum class Reach {
  kPasses,          // reaches the operation's caller unchanged, with no message of the library
  kCaught,          // one Error message: the handler's prefix and the error's full description
  kCaughtSilently,  // absorbed without a message; the caller sees a normal return
};
// In every case no error leaves a notification handler: the host's hub journals none as
// "SubscriberRaised".

struct Handling {
  Reach reach = Reach::kPasses;
  std::u16string prefix;  // for kCaught
};

// Decides the handling of an error raised at `sites[index]` (the faultable calls of that call
// site's stand-in in the fault-free run, in order).
using HandlingRule = std::function<Handling(const std::vector<CallSite>& sites, std::size_t index)>;

// What one run saw.
struct RunRecord {
  std::optional<CallSite> site;          // the faulted call; none for the fault-free run
  std::vector<CallSite> sites;           // the faulted call's stand-in's calls, fault-free
  FaultKind kind = FaultKind::kFail;     // kind of the fault
  std::optional<std::u16string> raised;  // description of the error the faulted call raised
  std::exception_ptr escaped;            // the error that reached the operation's caller
  std::vector<JournalEntry> journal;     // every call the stand-ins received during the act
  std::vector<Message> messages;         // trace messages written during the act
  int faultsFired = 0;
  std::map<std::string, int> callsSeen;  // per stand-in: calls that reached its fault point

  bool Faulted(std::string_view source, std::string_view operation) const;
};

// One operation of the sweep and the world it runs in.
struct SweptOperation {
  SweptOperation(std::string name_, std::function<void()> arrange_, std::function<void()> act_,
                 HandlingRule handling_, std::set<std::string> writes_,
                 std::function<void(const RunRecord&)> afterRun_,
                 std::function<std::set<std::string>(const RunRecord&)> writesOnPath_ = {})
      : name(std::move(name_)),
        arrange(std::move(arrange_)),
        act(std::move(act_)),
        handling(std::move(handling_)),
        writes(std::move(writes_)),
        afterRun(std::move(afterRun_)),
        writesOnPath(std::move(writesOnPath_)) {}

  std::string name;               // test name: letters, digits and underscores
  std::function<void()> arrange;  // puts the world into the state the operation runs in
  std::function<void()> act;      // the operation itself
  HandlingRule handling;          // where raised errors must end up
  // Write calls the operation may make on any path: "host.SetSysEntry tag=77",
  // "host.SetUserDBPreference name=NEXA_USER_IDENTITY", "host.CreateSyncUser",
  // "host.ClearKeysOfOrlaIdentityManager", "client.SetupCompanyFile", "installer.SaveOauthData",
  // "installer.DeleteOauthData". Any other write fails the run.
  std::set<std::string> writes;
  // Path rules and state checks of this operation, run after the generic checks; may be empty.
  std::function<void(const RunRecord&)> afterRun;
  // Further writes that a run's path allows (for instance those of the other storage mode when
  // the host could not tell the mode); may be empty.
  std::function<std::set<std::string>(const RunRecord&)> writesOnPath;
};

// What one operation's sweep ran.
struct SweepSize {
  std::map<std::string, std::size_t> sites;  // call sites per stand-in
  std::size_t faultedRuns = 0;               // runs in which a fault fired
  std::size_t runs = 0;                      // all runs, the fault-free one and the last of
                                             // each countdown (which reaches no fault) included
  std::size_t CallSites() const;
};

// Handling rules shared by several operations.
Handling Passes();
Handling CaughtWith(std::u16string prefix);
// True when `sites[index]` is a call of OrlaInformation::GetLicenseKey (the retriever it makes,
// then the licence number), which answers empty text for any error.
bool InsideLicenceRead(const std::vector<CallSite>& sites, std::size_t index);

// Identities, credentials and host answers of the sweep's world.
inline constexpr char kLicence[] = "5512-7730-0941";
inline constexpr char kSerial[] = "PRO-31-US";
inline constexpr char kPrimaryId[] = "nexa-primary-7731";
inline constexpr char kSecondaryId[] = "nexa-second-2207";
inline constexpr char kCompanyName[] = "Harbour Ledger Co";
inline constexpr char16_t kRealm[] = u"realm-sweep-e41c";
inline constexpr uint16_t kUser = 1;

enum class StorageMode { kPreferences, kTokenStore };

// The fixture of every sweep: a scratch folder for the settings file and the token records,
// the stand-in installer module in the host's start-up directory, and the engine.
class SweepTest : public tandem_test::TandemTest {
 public:
  // The installer module's file in the host's start-up directory.
  static std::string ModulePath();

 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs the fault-free run and every countdown of `op`, checking each run.
  SweepSize Sweep(const SweptOperation& op);
  // One run of `op`: reset, arrange, arm the fault (if any), act, collect, disarm.
  struct Fault {
    std::string source;
    FaultKind kind;
    int skipCalls;
  };

  RunRecord RunOnce(const SweptOperation& op, const std::optional<Fault>& fault);
  // The checks every run must pass; `handling` applies when the run raised an error.
  void CheckRun(const SweptOperation& op, const RunRecord& run, const Handling& handling);
  // Where the raised error ended up (`run.raised` holds its full description).
  static void CheckOutcome(const RunRecord& run, const Handling& handling);
  // What was released and written, and the operation's own rules.
  void CheckEffects(const SweptOperation& op, const RunRecord& run);
  // Messages that report a caught error.
  static std::vector<Message> ErrorReports(const RunRecord& run);

  // Puts every stand-in and the library's single instances back to the start of a run.
  void ResetWorld();

  // --- The world of the arranges ---
  void UseMode(StorageMode mode) const;
  static void OpenFile();
  // Stores a primary and a secondary identity for the current user of the open file: names and
  // identities in the preferences, credentials in the preferences (encrypted) or the token
  // store. With `withoutPrimaryTokenRecord` in file mode, the primary credentials are in the
  // preferences only (a load moves them into the token store).
  void StoreIdentities(StorageMode mode, bool withoutPrimaryTokenRecord = false);
  // A cache built now (it loads what the open file holds), followed by the notifier.
  void BuildCache();
  OrlaIdentityManagerCache& Cache() const { return *m_cache; }
  bool HasCache() const { return m_cache != nullptr; }  // false when its construction raised

  // The two identities' credentials, made once per test (their values are the test's secrets).
  const std::shared_ptr<OAuthCredentials>& PrimaryCredentials() const { return m_primary; }
  const std::shared_ptr<OAuthCredentials>& SecondaryCredentials() const { return m_secondary; }
  static std::shared_ptr<NexaUserInfo> PrimaryUserInfo();
  static std::u16string Realm() { return kRealm; }

  std::filesystem::path InstallerDataDir() const { return m_scratch / "installer"; }
  const std::filesystem::path& Scratch() const { return m_scratch.Path(); }

  // Checks that the stored credentials of both identities are whole: each encrypted preference
  // entry and each token record of the two identities either holds exactly the identity's
  // credentials or, where `mayClear` allows, has been cleared. With `planted`, entries the
  // arrange stored must still be there unless cleared.
  struct CredentialStores {
    bool primaryEntry = false;       // the arrange stored OAUTH_CREDENTIALS
    bool secondaryEntry = false;     // the arrange stored OAUTH_CREDENTIALS_SECONDARY
    bool primaryRecord = false;      // the arrange stored the primary token record
    bool secondaryRecord = false;    // the arrange stored the secondary token record
    bool mayClearPrimary = false;    // the operation may clear or remove the primary's
    bool mayClearSecondary = false;  // the operation may clear or remove the secondary's
  };
  // What StoreIdentities(mode, withoutPrimaryTokenRecord) stored.
  static CredentialStores Stored(StorageMode mode, bool withoutPrimaryTokenRecord = false);
  // Also checks that no store whose "Initialize" failed was used any further.
  void ExpectStoredCredentialsWhole(const RunRecord& run, const CredentialStores& stores) const;

  // Results of the act.
  std::u16string m_text;
  bool m_flag = false;
  std::vector<std::string> m_values;
  // Subscriptions to the opened and closing notifications at the start of a run.
  std::size_t m_baseOpened = 0;
  std::size_t m_baseClosing = 0;

 private:
  void DescribeRaiseOnlyCalls();

  tandem_test::ScratchDir m_scratch{"tandem-sweep"};
  std::unique_ptr<OrlaIdentityManagerCache> m_cache;
  std::shared_ptr<OAuthCredentials> m_primary;
  std::shared_ptr<OAuthCredentials> m_secondary;
  std::map<std::string, std::u16string> m_raiseOnlyDescriptions;  // "client.Construct" -> ...
};

// Totals of every sweep run in this process, printed when the program ends.
struct SweepTotals {
  std::size_t operations = 0;
  std::size_t callSites = 0;
  std::size_t faultedRuns = 0;
  std::size_t runs = 0;
  std::size_t conversionCases = 0;
  static SweepTotals& Global();
};

}  // namespace fault_sweep
