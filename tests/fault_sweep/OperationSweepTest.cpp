// The sweep over every public operation and notification handler: for each, the world it runs in,
// where a raised error must end up, what it may write, and the state rules of its error paths.
#include <gmock/gmock.h>

#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "TandemUtils/ecosystem_config/EcoSystemConfigurationReader.h"
#include "TandemUtils/host_access/OrlaInformation.h"
#include "TandemUtils/identity_cache/CPersistentAuthToken.h"
#include "TandemUtils/identity_cache/OrlaIdentityManagerCacheNotifier.h"
#include "TandemUtils/support/TextConversion.h"
#include "TandemUtils/sync_setup/CompanyFileSyncStarter.h"
#include "fault_sweep/FaultSweep.h"
#include "standins/HostControl.h"
#include "standins/InstallerControl.h"
#include "standins/SyncClientControl.h"

namespace fault_sweep {
namespace {

using DataSyncUtils::CompanyFileSyncStarter;
using DataSyncUtils::CPersistentAuthToken;
using DataSyncUtils::OrlaIdentityManagerCacheNotifier;
using DataSyncUtils::OrlaInformation;
using EcoSystemConfiguration::EcoSystemSwitches;
using Sites = std::vector<CallSite>;

// The two notifications the library subscribes to in this sweep. They serve twice: Deliver sends
// one as the act of an operation, and SubscriberCount uses them in ExpectArmed to count what
// arming added.
constexpr auto kOpened = NotificationKind::CompanyFileOpened;
constexpr auto kClosing = NotificationKind::CompanyFileClosing;
// These prefixes go through CaughtWith into Handling::prefix. Each belongs to one handler, so the
// prefix a rule picks states not only that an error was logged but which handler had to catch it.
constexpr char16_t kAttemptPrefix[] = u"Error while starting sync. Exception: ";
constexpr char16_t kOpenedHandlerPrefix[] = u"Error while StartSetupForCompanyFileNow. Exception: ";
constexpr char16_t kNotifierOpenedPrefix[] = u"Error while CompanyFileOpened. Exception: ";
constexpr char16_t kNotifierClosingPrefix[] = u"Error while CompanyFileClosed. Exception: ";
constexpr char kCoreCompanyId[] = "core-company-5521";

// The starter and the notifier are single instances that live across runs, so parameters,
// subscriptions and pending tokens would carry over if the world were not reset before each run.
CompanyFileSyncStarter& Starter() { return CompanyFileSyncStarter::Instance(); }
OrlaIdentityManagerCacheNotifier& Notifier() {
  return OrlaIdentityManagerCacheNotifier::Instance();
}
// Brings the sweep's narrow constants to the UTF-16 text that the library returns, so both sides
// of a comparison have the same type.
std::u16string Wide(const char* text) { return TandemUtils::ToWideChar(text); }

// --- Where raised errors end up ---

Handling PassesAll(const Sites& /*sites*/, std::size_t /*index*/) { return Passes(); }

// For reads that turn every raised error into an empty answer: the site does not matter, and the
// operation's own check looks at the returned text instead.
Handling AllSilently(const Sites& /*sites*/, std::size_t /*index*/) {
  return {Reach::kCaughtSilently, {}};
}

// The identity cache lets every error pass, apart from those of the licence read, which answers
// empty text instead.
Handling PassesButLicence(const Sites& sites, std::size_t index) {
  // The whole list of sites is passed on, not just the one at the index, because a retriever call
  // belongs to the licence read only by its place next to the licence number call.
  return InsideLicenceRead(sites, index) ? Handling{Reach::kCaughtSilently, {}} : Passes();
}

// The identity notifier's handlers catch and log what the cache lets pass.
Handling CaughtByNotifierOpenedButLicence(const Sites& sites, std::size_t index) {
  return InsideLicenceRead(sites, index) ? Handling{Reach::kCaughtSilently, {}}
                                         : CaughtWith(kNotifierOpenedPrefix);
}

// The same split as for the opened handler; only the prefix differs, so an error logged by the
// wrong one of the two handlers does not match.
Handling CaughtByNotifierClosingButLicence(const Sites& sites, std::size_t index) {
  return InsideLicenceRead(sites, index) ? Handling{Reach::kCaughtSilently, {}}
                                         : CaughtWith(kNotifierClosingPrefix);
}

bool IsDisposal(const CallSite& site) {
  return site.source == "client" && site.operation == "Dispose";
}

// The attempt catches everything but an error of the client's disposal.
Handling CaughtByAttempt(const Sites& sites, std::size_t index) {
  // Example: when GetSysEntry raises, the caller sees a normal return and one message that begins
  // with the attempt's prefix. When the client's Dispose raises, the same error object has to
  // reach the caller and the library logs nothing.
  return IsDisposal(sites[index]) ? Passes() : CaughtWith(kAttemptPrefix);
}

// ... which the opened handler then catches.
Handling CaughtByOpenedHandler(const Sites& sites, std::size_t index) {
  // Either way exactly one message is expected. The attempt's prefix stands for errors it absorbed
  // itself, the handler's prefix for the disposal error that came through the attempt.
  return IsDisposal(sites[index]) ? CaughtWith(kOpenedHandlerPrefix) : CaughtWith(kAttemptPrefix);
}

// --- What may be written ---

std::set<std::string> Preferences(std::initializer_list<const char*> names,
                                  std::initializer_list<const char*> others = {}) {
  // Builds the write names in the form the run check compares: "OAUTH_CREDENTIALS" becomes
  // "host.SetUserDBPreference name=OAUTH_CREDENTIALS". Entries of the second list are taken as
  // they are, for writes that are not preferences.
  std::set<std::string> writes;
  for (const char* name : names) {
    writes.insert(std::string("host.SetUserDBPreference name=") + name);
  }
  for (const char* other : others) {
    writes.insert(other);
  }
  return writes;
}

// The first set is taken by value, so the caller's set stays as it was and a temporary such as
// FullSave(mode) is extended without another copy.
std::set<std::string> Join(std::set<std::string> a, const std::set<std::string>& b) {
  a.insert(b.begin(), b.end());
  return a;
}

// An attempt may store the realm, create the sync user and send the request. It reads entries 66,
// 18 and 79 but must not write them: their tags are not listed, so such a write fails the run. The
// entries that ArrangeAttempt puts are made before the act and do not count.
std::set<std::string> AttemptWrites() {
  return {"host.SetSysEntry tag=77", "host.CreateSyncUser", "client.SetupCompanyFile"};
}

// A save of a record with both identities and their user information.
std::set<std::string> FullSave(StorageMode mode) {
  // The two lists differ in where credentials go. In token store mode the opaque tokens and
  // OAUTH_CREDENTIALS entries are left out on purpose: a save that put credentials into the
  // preferences there would fail the run, as would a SaveOauthData call in preference mode.
  if (mode == StorageMode::kPreferences) {
    return Preferences({"NEXA_USER_IDENTITY", "NEXA_OPAQUE_TOKEN", "OAUTH_CREDENTIALS",
                        "NEXA_USER_FIRST_NAME", "NEXA_USER_LAST_NAME",
                        "NEXA_USER_IDENTITY_SECONDARY", "NEXA_OPAQUE_TOKEN_SECONDARY",
                        "OAUTH_CREDENTIALS_SECONDARY", "NEXA_USER_FIRST_NAME_SECONDARY",
                        "NEXA_USER_LAST_NAME_SECONDARY"});
  }
  return Preferences({"NEXA_USER_IDENTITY", "NEXA_USER_FIRST_NAME", "NEXA_USER_LAST_NAME",
                      "NEXA_USER_IDENTITY_SECONDARY", "NEXA_USER_FIRST_NAME_SECONDARY",
                      "NEXA_USER_LAST_NAME_SECONDARY"},
                     {"installer.SaveOauthData"});
}

// A save of a record with only a primary identity and no user information, over a stored
// secondary identity: the secondary identity becomes empty, and what belonged to the stored one
// and is not written is cleared.
std::set<std::string> PrimaryOnlySave(StorageMode mode) {
  // NEXA_USER_FIRST_NAME and NEXA_USER_LAST_NAME of the primary are absent because the record
  // brings no user information, while the secondary names are present because they are cleared. In
  // token store mode installer.DeleteOauthData is not listed, so the secondary identity's token
  // record has to stay even though its preference entries may be emptied.
  if (mode == StorageMode::kPreferences) {
    return Preferences({"NEXA_USER_IDENTITY", "NEXA_OPAQUE_TOKEN", "OAUTH_CREDENTIALS",
                        "NEXA_USER_IDENTITY_SECONDARY", "NEXA_OPAQUE_TOKEN_SECONDARY",
                        "OAUTH_CREDENTIALS_SECONDARY", "NEXA_USER_FIRST_NAME_SECONDARY",
                        "NEXA_USER_LAST_NAME_SECONDARY"});
  }
  return Preferences({"NEXA_USER_IDENTITY", "NEXA_USER_IDENTITY_SECONDARY",
                      "NEXA_OPAQUE_TOKEN_SECONDARY", "OAUTH_CREDENTIALS_SECONDARY",
                      "NEXA_USER_FIRST_NAME_SECONDARY", "NEXA_USER_LAST_NAME_SECONDARY"},
                     {"installer.SaveOauthData"});
}

// A host that cannot tell the storage mode (no settings directory, or a failing profile reader)
// gives the default, the token store: a run in preference mode may then write what the token
// store mode writes.
std::function<std::set<std::string>(const RunRecord&)> WhenTheModeIsUnknown(
    StorageMode mode, std::set<std::string> tokenStoreWrites) {
  // In token store mode the default is the mode already in use, so losing the mode changes
  // nothing. The empty function means no further writes.
  if (mode == StorageMode::kTokenStore) {
    return {};
  }
  // The set is moved into the closure and copied out on each call, because one operation's
  // function is asked again for every run of its sweep.
  return [writes = std::move(tokenStoreWrites)](const RunRecord& run) {
    // Only a failing call leads to the default; a raising one is judged by the handling rule and
    // earns no further writes. The fault-free run also carries kFail, its initial value, so the
    // Faulted tests are what exclude it. They also have to come before run.site is used, which is
    // empty in that run.
    const bool unknown =
        run.kind == FaultKind::kFail &&
        (run.Faulted("host", "_UtilGetPrivateProfileInt") ||
         (run.Faulted("host", "GetDirectoryFromId") && run.site->detail == "id=0"));
    return unknown ? writes : std::set<std::string>{};
  };
}

// Becomes part of test names, so it may hold only letters, digits and underscores.
const char* ModeName(StorageMode mode) {
  return mode == StorageMode::kPreferences ? "Preferences" : "TokenStore";
}

// One test for each operation name; the parameter selects the entry of the table to sweep. The
// fixture is the world that the entries' functions work on: they keep a plain pointer to it, so a
// table made for one test must not be used after that test ends.
class OperationSweep : public SweepTest, public ::testing::WithParamInterface<std::string> {
 public:
  // The operations of the sweep. `self` is null when only the names are wanted.
  static std::vector<SweptOperation> Operations(OperationSweep* self);
  // Builds the full table with a null fixture and keeps only the names, so the list of tests and
  // the table cannot drift apart. It runs while the tests are being registered, before any fixture
  // exists.
  static std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& op : Operations(nullptr)) {
      names.push_back(op.name);
    }
    return names;
  }

 protected:
  // --- Sync setup ---

  // A company file that may be set up: entry 66 "I" while the service does not know the file
  // (so the readiness check asks it), a name, the upgrade flag, and the parameters handed over.
  void ArrangeAttempt() {
    // The sites that the attempt visits depend on this state. With entry 66 at "I" it goes on to
    // ask the service, which brings the client's calls into the fault-free run and thereby into
    // the sweep.
    OpenFile();
    standins::host::PutSysEntry(SysInfoTag::SetupStatus, "I");
    standins::host::PutSysEntry(SysInfoTag::CompanyFileName, kCompanyName);
    standins::host::PutSysEntry(SysInfoTag::FileUpgraded, "Y");
    // The starter keeps the credentials and the realm until the act. ExpectAttemptSound compares
    // the request with the same two values, so both must come from PrimaryCredentials() and
    // Realm().
    Starter().SetSyncParameters(PrimaryCredentials(), Realm());
  }

  // What an attempt stored and sent is whole: the realm as given, and a request only when the
  // attempt got that far, with each value as the host gave it or empty where a read failed.
  void ExpectAttemptSound(const RunRecord& run) const {
    // The entry may be absent, since a fault can stop the attempt before the write or make the
    // write fail. What may not happen is a stored realm that differs from the one handed over.
    const auto realm = standins::host::SysEntry(SysInfoTag::RealmToBeUsedForSetup);
    if (realm) {
      EXPECT_EQ(Wide(realm->c_str()), Realm());
    }

    // Without the demand for one request in the fault-free run, the checks below could be skipped
    // in every run and the operation would pass without having sent anything.
    const auto requests = standins::sync_client::SetupRequests();
    if (!run.site) {
      ASSERT_EQ(requests.size(), 1u) << "the fault-free attempt must send its request";
    }
    // A raised fault always has a site, so the dereference is sound here. Disposal is exempt
    // because an error there may follow a request that was already sent. A call that merely fails
    // is not covered either: the attempt may stop or go on with an empty value.
    if (run.raised && !IsDisposal(*run.site)) {
      EXPECT_THAT(requests, ::testing::IsEmpty()) << "a raised error ends the attempt";
    }
    // Two requests from one attempt would set the file up twice, so that ends the check; none at
    // all is an accepted result of a faulted run.
    ASSERT_LE(requests.size(), 1u);
    if (requests.empty()) {
      return;
    }
    const auto& request = *requests[0].request;
    EXPECT_EQ(request.RealmId(), Realm());
    EXPECT_THAT(request.CompanyName(), ::testing::AnyOf(Wide(kCompanyName), u""));
    // An empty name has one accepted cause, the faulted read of entry 18. If the fault was
    // elsewhere, say at the read of entry 66, a request that is sent must still carry "Harbour
    // Ledger Co".
    if (request.CompanyName().empty()) {
      EXPECT_TRUE(run.Faulted("host", "GetSysEntry") && run.site->detail == "tag=18")
          << "the name went missing without a failed read";
    }
    EXPECT_THAT(request.CompanyFilePath(), ::testing::AnyOf(u":memory:", u""));
    // The property is present in every request and has a definite value: an unreadable upgrade
    // flag may turn "true" into "false" but must not leave the value empty.
    ASSERT_EQ(request.Properties().size(), 1u);
    EXPECT_EQ(request.Properties()[0].first, u"FileUpgrade");
    EXPECT_THAT(request.Properties()[0].second, ::testing::AnyOf(u"true", u"false"));
    // The request has to carry the user that the host created last, with the matching password.
    // The assertion guards the dereferences that follow. The credentials are compared as shared
    // pointers, so the very object given to SetSyncParameters must arrive, not an equal copy.
    const auto syncUser = standins::host::LastSyncUser();
    ASSERT_TRUE(syncUser.has_value());
    EXPECT_EQ(requests[0].syncUser->UserId(), Wide(syncUser->first.c_str()));
    EXPECT_EQ(requests[0].syncUser->Password(), Wide(syncUser->second.c_str()));
    EXPECT_EQ(requests[0].oauth, PrimaryCredentials());
  }

  // Armed means the starter's own flag and exactly one subscription more than at the start for
  // both notifications. With a base of 1 the armed count is 2; a doubled subscription gives 3 and
  // fails, and so does arming that got only one of the two through.
  void ExpectArmed(bool armed) const {
    EXPECT_EQ(Starter().IsArmedForFileOpen(), armed);
    EXPECT_EQ(standins::host::SubscriberCount(kOpened), m_baseOpened + (armed ? 1 : 0));
    EXPECT_EQ(standins::host::SubscriberCount(kClosing), m_baseClosing + (armed ? 1 : 0));
  }

  // --- Identity cache ---

  // A file holding both identities, and a cache that loaded them.
  void ArrangeLoadedCache(StorageMode mode) {
    // The cache loads while it is built, so it comes last, after the mode is set and the
    // identities are stored. Faults are armed only after the arrange, which is why a cache that is
    // not loaded here is an error of the arrange itself.
    UseMode(mode);
    OpenFile();
    StoreIdentities(mode);
    BuildCache();
    ASSERT_TRUE(Cache().IsLoaded());
  }

  // A record that a load made holds the stored identities and nothing else.
  void ExpectLoadedRecordSound(const RunRecord& run) const {
    // Where building the cache is the act, a raised error leaves no cache at all. Cache() would
    // then dereference null, so this case is settled first and must be explained by an error that
    // reached the caller.
    if (!HasCache()) {
      EXPECT_TRUE(run.escaped) << "no cache, yet its construction did not raise";
      return;
    }
    const auto record = Cache().GetRecord();
    // Faulted runs may end with no record or with a record lacking credentials. The fault-free run
    // may not, otherwise the comparisons below could all be skipped unnoticed.
    if (!run.site) {
      ASSERT_NE(record, nullptr) << "the fault-free load must find the stored identity";
      ASSERT_NE(record->Credentials(), nullptr);
    }
    if (!record) {
      return;
    }
    // No empty alternative is allowed here, unlike for the secondary identity below: a load that
    // lost the primary id must give no record, while one that lost the secondary id may keep the
    // record with that id empty.
    EXPECT_EQ(record->NexaUserID(), Wide(kPrimaryId));
    if (record->Credentials()) {
      EXPECT_EQ(record->Credentials()->AccessKey(), PrimaryCredentials()->AccessKey());
      EXPECT_EQ(record->Credentials()->ConsumerKeySecret(),
                PrimaryCredentials()->ConsumerKeySecret());
    }
    EXPECT_THAT(record->SecondaryNexaUserID(), ::testing::AnyOf(Wide(kSecondaryId), u""));
    if (record->SecondaryCredentials()) {
      EXPECT_EQ(record->SecondaryCredentials()->AccessKeySecret(),
                SecondaryCredentials()->AccessKeySecret());
    }
  }

  // A closing file takes its record and the host's keys with it, also when its save raised:
  // only a host that fails to clear them, or raises on the way to clearing, keeps the keys.
  void ExpectRecordForgotten(const RunRecord& run) const {
    // This holds on every path, including those where the save before it raised, so that the next
    // file opened does not meet the identities of the closed one.
    EXPECT_FALSE(Cache().IsLoaded()) << "the closed file's record stays in memory";
    // GetActiveFileMgr is called many times, so its name alone does not tell which call raised.
    // The fault-free order does: if site 40 raised and site 41 is ClearKeysOfOrlaIdentityManager,
    // the manager was being fetched for the clearing. The size test covers a fault at the last
    // site. The same call merely failing is no excuse, and neither is a raise anywhere earlier.
    const bool clearingFailed =
        run.Faulted("host", "ClearKeysOfOrlaIdentityManager") ||
        (run.raised && run.Faulted("host", "GetActiveFileMgr") &&
         run.site->index + 1 < run.sites.size() &&
         run.sites[run.site->index + 1].operation == "ClearKeysOfOrlaIdentityManager");
    if (!clearingFailed) {
      EXPECT_TRUE(standins::host::IdentityManagerKeyCleared()) << "the keys were not cleared";
    }
  }

  // A load of the stored identities: it writes nothing but a migrated token record, keeps what
  // is stored whole, and makes a record only of what is stored.
  static SweptOperation Load(OperationSweep* t, std::string name, StorageMode mode, bool migrate,
                             std::function<void()> arrange, std::function<void()> act,
                             HandlingRule handling = PassesButLicence) {
    // The migrate flag has to agree with the arrange: it both permits SaveOauthData and tells
    // Stored() that the primary token record was not there at the start. Pass true only when the
    // arrange calls StoreIdentities with withoutPrimaryTokenRecord set.
    return {std::move(name),
            std::move(arrange),
            std::move(act),
            std::move(handling),
            migrate ? std::set<std::string>{"installer.SaveOauthData"} : std::set<std::string>{},
            [t, mode, migrate](const RunRecord& run) {
              // Neither mayClear flag is set, so a load must leave every stored entry in place,
              // the migrated preference entry included.
              t->ExpectStoredCredentialsWhole(run, Stored(mode, migrate));
              t->ExpectLoadedRecordSound(run);
            },
            WhenTheModeIsUnknown(mode, {"installer.SaveOauthData"})};
  }

  // --- Token store ---

  std::string Value(const OAuthCredentials::Text& text) const {
    // Credential fields can be unset; such a field becomes empty text, so the callers can build a
    // record without testing each one.
    return text ? TandemUtils::ToMultiByte(*text) : std::string();
  }
  // Writes through the installer's control functions rather than the library, so the read and
  // remove operations do not depend on a working save. The order is consumer key and secret,
  // access key and secret, authentication id, product; the expected values further down use the
  // same order.
  void PutPrimaryRecord() const {
    const auto& c = *PrimaryCredentials();
    ASSERT_TRUE(standins::installer::PutRecord(
        InstallerDataDir(), kLicence, kPrimaryId,
        {Value(c.ConsumerKey()), Value(c.ConsumerKeySecret()), Value(c.AccessKey()),
         Value(c.AccessKeySecret()), "auth-primary-61", "ORLADESK"}));
  }
  // A store used as the identity cache uses one: Init, then one entry; `done` is the entry's
  // result, and the outcome is true when both succeeded.
  void WithStore(const std::function<bool(CPersistentAuthToken&)>& entry) {
    // The entry is called even when Init failed, because a store that is not initialised must
    // report failure by itself. The two results are therefore taken separately before they are
    // joined. If a call raises, m_flag is not assigned, so checks must look at run.raised first.
    // The store is local, so its destruction still belongs to the act.
    CPersistentAuthToken store;
    const bool initialised = store.Init();
    const bool done = entry(store);
    m_flag = initialised && done;
  }

  // Set by the act of the ecosystem operation and read by its check; it lives in the fixture
  // because the two are separate functions.
  EcoSystemSwitches m_switches;
};

// Only the functions stored in an entry may dereference t, since Names() passes null and building
// the table must work without a fixture. Helpers local to this method, such as loaded or
// storeResult, are captured by copy because the entries are used after it returns.
std::vector<SweptOperation> OperationSweep::Operations(OperationSweep* self) {
  OperationSweep* const t = self;
  std::vector<SweptOperation> ops;

  // --- CompanyFileSyncStarter and its receiver ---

  ops.push_back({"Starter_SetSyncParameters",
                 [] { OpenFile(); },
                 [t] { Starter().SetSyncParameters(t->PrimaryCredentials(), Realm()); },
                 PassesAll,
                 {},
                 {}});
  ops.push_back({"Starter_StartSetupForCompanyFileNow", [t] { t->ArrangeAttempt(); },
                 [] { Starter().StartSetupForCompanyFileNow(); }, CaughtByAttempt, AttemptWrites(),
                 [t](const RunRecord& run) { t->ExpectAttemptSound(run); }});
  // Arming an armed starter must still leave a single subscription for each notification. If a
  // call raises, nothing may remain, not even the subscriptions that the arrange made, so the
  // starter is never half armed.
  ops.push_back({"Starter_StartSetupForCompanyFileAtFileOpen",
                 [] { Starter().StartSetupForCompanyFileAtFileOpen(); },  // armed already
                 [] { Starter().StartSetupForCompanyFileAtFileOpen(); },
                 PassesAll,
                 {},
                 [t](const RunRecord& run) { t->ExpectArmed(!run.raised); }});
  // The raised error does reach the caller, yet the starter has to end up unarmed in every run: a
  // subscription left behind would start a setup at the next opened file.
  ops.push_back({"Starter_ClearSyncSetupInformation",
                 [t] {
                   t->ArrangeAttempt();
                   Starter().StartSetupForCompanyFileAtFileOpen();
                 },
                 [] { Starter().ClearSyncSetupInformation(); },
                 PassesAll,
                 {},
                 [t](const RunRecord& /*run*/) { t->ExpectArmed(false); }});
  // The identity notifier, subscribed first, follows a loaded cache: an opened file gives it
  // nothing to do, so every call of the delivery is the receiver's.
  ops.push_back({"Receiver_OnNotify_Opened",
                 [t] {
                   t->UseMode(StorageMode::kPreferences);
                   t->ArrangeAttempt();
                   // Stored before the cache is built, so the cache has a record when the
                   // notification arrives. In the other order the notifier would load during the
                   // delivery, and errors of those calls would carry its prefix instead of the
                   // ones this operation expects.
                   standins::host::PutPreference(kUser, "NEXA_USER_IDENTITY", kPrimaryId);
                   t->BuildCache();
                   Starter().StartSetupForCompanyFileAtFileOpen();
                 },
                 [] { standins::host::Deliver(kOpened, nullptr); }, CaughtByOpenedHandler,
                 AttemptWrites(),
                 [t](const RunRecord& run) {
                   t->ExpectAttemptSound(run);
                   // Delivering the opened notification does not use up the arming: the starter
                   // stays subscribed after success and after a caught error alike.
                   t->ExpectArmed(true);
                 }});
  // The closing delivery reaches the identity notifier (which saves) and the receiver (which
  // clears): whatever the notifier meets, the receiver still unarms.
  for (const StorageMode mode : {StorageMode::kPreferences, StorageMode::kTokenStore}) {
    ops.push_back({std::string("ClosingDelivery_ReceiverAndNotifier_") + ModeName(mode),
                   [t, mode] {
                     // The notifier has something to save only because the cache is loaded; with
                     // the starter armed as well, one delivery runs through both subscribers.
                     t->ArrangeLoadedCache(mode);
                     Starter().SetSyncParameters(t->PrimaryCredentials(), Realm());
                     Starter().StartSetupForCompanyFileAtFileOpen();
                   },
                   [] { standins::host::Deliver(kClosing, nullptr); },
                   CaughtByNotifierClosingButLicence,
                   Join(FullSave(mode), {"host.ClearKeysOfOrlaIdentityManager"}),
                   [t, mode](const RunRecord& run) {
                     t->ExpectArmed(false);
                     t->ExpectStoredCredentialsWhole(run, Stored(mode));
                     t->ExpectRecordForgotten(run);
                   }});
    // Set on the entry just added, so it has to follow its push_back directly; back() would
    // otherwise change a different operation.
    ops.back().writesOnPath = WhenTheModeIsUnknown(
        mode, Join(FullSave(StorageMode::kTokenStore), {"host.ClearKeysOfOrlaIdentityManager"}));
  }

  // --- OrlaInformation ---

  ops.push_back({"OrlaInformation_GetLicenseKey",
                 [] { OpenFile(); },
                 [t] { t->m_text = OrlaInformation::GetLicenseKey(); },
                 AllSilently,
                 {},
                 [t](const RunRecord& run) {
                   // Two things may cost the number: a raised error, or a failing
                   // GetLicenseNumber. If some other call of the read fails without raising, the
                   // full number is still expected.
                   const bool lost = run.raised || run.Faulted("host", "GetLicenseNumber");
                   EXPECT_EQ(t->m_text, lost ? u"" : Wide(kLicence));
                 }});
  ops.push_back({"OrlaInformation_GetProductId",
                 [] { OpenFile(); },
                 [t] { t->m_text = OrlaInformation::GetProductId(); },
                 AllSilently,
                 {},
                 [t](const RunRecord& run) {
                   // The same rule as for the licence number, with GetSerialNo as the one call
                   // whose failure empties the answer.
                   const bool lost = run.raised || run.Faulted("host", "GetSerialNo");
                   EXPECT_EQ(t->m_text, lost ? u"" : Wide(kSerial));
                 }});
  ops.push_back({"OrlaInformation_GetCurrentCompanyName",
                 [] {
                   OpenFile();
                   standins::host::PutSysEntry(SysInfoTag::CompanyFileName, kCompanyName);
                 },
                 [t] { t->m_text = OrlaInformation::GetCurrentCompanyName(); },
                 PassesAll,
                 {},
                 [t](const RunRecord& run) {
                   // The raised error passed to the caller before m_text was assigned, so there is
                   // no answer to judge. The check of where the error went has already been made.
                   if (run.raised) {
                     return;
                   }
                   // Text can be read only with both the file manager and the entry. Failure of
                   // either gives empty text, not an error, and no other failed call may change
                   // the answer.
                   const bool unread = run.Faulted("host", "GetActiveFileMgr") ||
                                       run.Faulted("host", "GetSysEntry");
                   EXPECT_EQ(t->m_text, unread ? u"" : Wide(kCompanyName));
                 }});
  ops.push_back({"OrlaInformation_GetRealmToBeUsedForSetup",
                 [] {
                   OpenFile();
                   // The host holds narrow text while the library answers in UTF-16, so comparing
                   // the result with Realm() also checks the conversion both ways.
                   standins::host::PutSysEntry(SysInfoTag::RealmToBeUsedForSetup,
                                               TandemUtils::ToMultiByte(Realm()));
                 },
                 [t] { t->m_text = OrlaInformation::GetRealmToBeUsedForSetup(); },
                 PassesAll,
                 {},
                 [t](const RunRecord& run) {
                   if (run.raised) {
                     return;
                   }
                   const bool unread = run.Faulted("host", "GetActiveFileMgr") ||
                                       run.Faulted("host", "GetSysEntry");
                   EXPECT_EQ(t->m_text, unread ? u"" : Realm());
                 }});
  // The writers answer true exactly when the value is stored.
  ops.push_back({"OrlaInformation_SetRealmToBeUsedForSetup",
                 [] { OpenFile(); },
                 [t] { t->m_flag = OrlaInformation::SetRealmToBeUsedForSetup(Realm()); },
                 PassesAll,
                 {"host.SetSysEntry tag=77"},
                 [t](const RunRecord& run) {
                   if (run.raised) {
                     return;
                   }
                   // The arrange does not store this entry, so its presence afterwards can only
                   // come from the act. That makes it a direct test of the answer: true with
                   // nothing stored fails, and so does false with a stored value.
                   const auto stored = standins::host::SysEntry(SysInfoTag::RealmToBeUsedForSetup);
                   EXPECT_EQ(t->m_flag, stored.has_value());
                   if (stored) {
                     EXPECT_EQ(Wide(stored->c_str()), Realm());
                   }
                 }});
  ops.push_back(
      {"OrlaInformation_SetVovuVedaDOCoreCompanyID",
       [] { OpenFile(); },
       [t] { t->m_flag = OrlaInformation::SetVovuVedaDOCoreCompanyID(Wide(kCoreCompanyId)); },
       PassesAll,
       {"host.SetSysEntry tag=53"},
       [t](const RunRecord& run) {
         if (run.raised) {
           return;
         }
         const auto stored = standins::host::SysEntry(SysInfoTag::VovuVedaDOCoreCompanyID);
         EXPECT_EQ(t->m_flag, stored.has_value());
         if (stored) {
           EXPECT_EQ(*stored, kCoreCompanyId);
         }
       }});
  ops.push_back({"OrlaInformation_SetUpgradeFlow",
                 [] {
                   OpenFile();
                   // The entry starts as "N", the opposite of what the act writes, so an unchanged
                   // entry can be told from a written "Y".
                   standins::host::PutSysEntry(SysInfoTag::FileUpgraded, "N");
                 },
                 [] { OrlaInformation::SetUpgradeFlow(true); },
                 PassesAll,
                 {"host.SetSysEntry tag=79"},
                 [](const RunRecord& run) {
                   // Every platform call on this path is needed for the write: a fault at any of
                   // them, failing or raising, must leave the old "N".
                   const bool stored = !run.site;
                   EXPECT_EQ(standins::host::SysEntry(SysInfoTag::FileUpgraded),
                             stored ? "Y" : "N");
                 }});

  // --- OrlaIdentityManagerCache: loads ---

  for (const StorageMode mode : {StorageMode::kPreferences, StorageMode::kTokenStore}) {
    ops.push_back(Load(
        t, std::string("Cache_Construct_") + ModeName(mode), mode, false,
        [t, mode] {
          t->UseMode(mode);
          OpenFile();
          t->StoreIdentities(mode);
        },
        [t] { t->BuildCache(); }));
  }
  // The primary credentials start in the preferences only, so this load also reaches the
  // installer's save. That puts the migration's own calls under fault, and the entry in the
  // preferences must survive each of them.
  ops.push_back(Load(
      t, "Cache_Construct_TokenStoreMigratingCredentials", StorageMode::kTokenStore, true,
      [t] {
        t->UseMode(StorageMode::kTokenStore);
        OpenFile();
        t->StoreIdentities(StorageMode::kTokenStore, true);
      },
      [t] { t->BuildCache(); }));
  // A cache built before anything was stored, loading on request.
  const auto emptyCacheThenStore = [t](StorageMode mode) {
    // Gives an arrange function for the mode. The cache is built while nothing is stored, so its
    // construction finds no identity and the whole load is left to the act. Storing first would
    // move the load into the arrange, where no fault is armed.
    return [t, mode] {
      t->UseMode(mode);
      OpenFile();
      t->BuildCache();
      t->StoreIdentities(mode);
    };
  };
  ops.push_back(Load(t, "Cache_CompanyFileOpened_Preferences", StorageMode::kPreferences, false,
                     emptyCacheThenStore(StorageMode::kPreferences),
                     [t] { t->Cache().CompanyFileOpened(); }));
  ops.push_back(Load(t, "Cache_LoadRecordFromDB_TokenStore", StorageMode::kTokenStore, false,
                     emptyCacheThenStore(StorageMode::kTokenStore),
                     [t] { t->Cache().LoadRecordFromDB(); }));
  // The same load as through Cache(), but reached by a notification: errors that pass the cache
  // must now end in the notifier's message, so the default handling is replaced.
  ops.push_back(Load(
      t, "Notifier_OnNotify_Opened_TokenStore", StorageMode::kTokenStore, false,
      emptyCacheThenStore(StorageMode::kTokenStore),
      [] { standins::host::Deliver(kOpened, nullptr); }, CaughtByNotifierOpenedButLicence));

  // --- OrlaIdentityManagerCache: saves and erases ---

  for (const StorageMode mode : {StorageMode::kPreferences, StorageMode::kTokenStore}) {
    // The suffix keeps the names of the two modes apart. The test runs the first entry whose name
    // matches, so a duplicate would never be swept.
    const std::string suffix = std::string("_") + ModeName(mode);
    const auto loaded = [t, mode] { t->ArrangeLoadedCache(mode); };
    const auto whole = [t, mode](const RunRecord& run) {
      t->ExpectStoredCredentialsWhole(run, Stored(mode));
    };
    // A save of the primary identity alone may clear the stored secondary identity's credential
    // entry.
    const auto primaryOnlySaveStores = [](StorageMode storageMode) {
      // Starts from what the arrange stored and lifts one restriction: the secondary's entries may
      // be cleared. The primary's must still be whole after every fault, including one in the
      // middle of the save.
      CredentialStores stores = Stored(storageMode);
      stores.mayClearSecondary = true;
      return stores;
    };

    ops.push_back({"Cache_CacheSyncParameters" + suffix, loaded,
                   [t] {
                     t->Cache().CacheSyncParameters(Wide(kPrimaryId), t->PrimaryCredentials(),
                                                    u"opaque-primary-4f2a");
                   },
                   PassesButLicence, PrimaryOnlySave(mode),
                   [t, mode, primaryOnlySaveStores](const RunRecord& run) {
                     t->ExpectStoredCredentialsWhole(run, primaryOnlySaveStores(mode));
                   },
                   WhenTheModeIsUnknown(mode, PrimaryOnlySave(StorageMode::kTokenStore))});
    // Caching the secondary identity keeps the loaded primary one in the record, so the save is a
    // full one and nothing may be cleared. Caching the primary above starts a record without a
    // secondary, which is why the two operations have different write sets.
    ops.push_back({"Cache_CacheSecondarySyncParameters" + suffix, loaded,
                   [t] {
                     t->Cache().CacheSecondarySyncParameters(
                         Wide(kSecondaryId), t->SecondaryCredentials(), u"opaque-second-91bd");
                   },
                   PassesButLicence, FullSave(mode), whole,
                   WhenTheModeIsUnknown(mode, FullSave(StorageMode::kTokenStore))});
    // Called directly, so errors of the save pass to the caller. The closing delivery runs the
    // same work through the notifier, where they are logged instead. In both cases the record must
    // be forgotten and the keys cleared.
    ops.push_back({"Cache_CompanyFileClosed" + suffix, loaded,
                   [t] { t->Cache().CompanyFileClosed(); }, PassesButLicence,
                   Join(FullSave(mode), {"host.ClearKeysOfOrlaIdentityManager"}),
                   [t, mode](const RunRecord& run) {
                     t->ExpectStoredCredentialsWhole(run, Stored(mode));
                     t->ExpectRecordForgotten(run);
                   }});
    ops.back().writesOnPath = WhenTheModeIsUnknown(
        mode, Join(FullSave(StorageMode::kTokenStore), {"host.ClearKeysOfOrlaIdentityManager"}));
    // The record in memory is the loaded one with both identities and their user information, so
    // completing it writes what a full save writes.
    ops.push_back({"Cache_CompleteCacheForUnassociatedTokens" + suffix, loaded,
                   [t] { t->Cache().CompleteCacheForUnassociatedTokens(); }, PassesButLicence,
                   FullSave(mode), whole,
                   WhenTheModeIsUnknown(mode, FullSave(StorageMode::kTokenStore))});
    // Credentials cached while the host reported no open file wait for the next opened one.
    ops.push_back({"Notifier_OnNotify_Opened_UnassociatedTokens" + suffix,
                   [t, mode] {
                     t->ArrangeLoadedCache(mode);
                     // A failing file manager makes the host report no open file, so the
                     // credentials cached next stay unassociated although the file is open.
                     standins::host::Faults().Arm({"GetActiveFileMgr", FaultKind::kFail, 0, false});
                     t->Cache().CacheSyncParameters(Wide(kPrimaryId), t->PrimaryCredentials(),
                                                    u"opaque-primary-4f2a");
                     // The arrange's own fault has to be gone before the act, otherwise it would
                     // act together with the one that the sweep arms and the fault-free run would
                     // not be free of faults. The assertion then confirms that tokens really are
                     // waiting.
                     standins::host::Faults().Reset();
                     ASSERT_TRUE(Notifier().HasUnassociatedTokens());
                   },
                   [] { standins::host::Deliver(kOpened, nullptr); },
                   CaughtByNotifierOpenedButLicence, PrimaryOnlySave(mode),
                   [t, mode, primaryOnlySaveStores](const RunRecord& run) {
                     // The waiting record holds only a primary identity, so saving it may clear
                     // the stored secondary entries, just as a direct CacheSyncParameters may.
                     t->ExpectStoredCredentialsWhole(run, primaryOnlySaveStores(mode));
                     EXPECT_FALSE(Notifier().HasUnassociatedTokens())
                         << "the next opened file would skip its load";
                   }});
    ops.back().writesOnPath = WhenTheModeIsUnknown(mode, PrimaryOnlySave(StorageMode::kTokenStore));

    const bool tokenStore = mode == StorageMode::kTokenStore;
    // In token store mode the preference entries are cleared as well as the token record: a load
    // moves credentials found only in the preferences into the token store, so an entry left
    // behind could bring the deleted ones back.
    ops.push_back({"Cache_DeleteOAuthTokensForthisUser" + suffix, loaded,
                   [t] { t->Cache().DeleteOAuthTokensForthisUser(); }, PassesButLicence,
                   tokenStore ? Preferences({"OAUTH_CREDENTIALS", "NEXA_OPAQUE_TOKEN"},
                                            {"installer.DeleteOauthData"})
                              : Preferences({"OAUTH_CREDENTIALS", "NEXA_OPAQUE_TOKEN"}),
                   [t, mode](const RunRecord& run) {
                     auto stores = Stored(mode);
                     stores.mayClearPrimary = true;
                     t->ExpectStoredCredentialsWhole(run, stores);
                     // Applies also when a call failed without raising: the credentials leave the
                     // record in memory even if the host or the installer could not remove the
                     // stored ones. After an escaped error the record may be in either state.
                     if (!run.escaped) {
                       EXPECT_EQ(t->Cache().GetRecord()->Credentials(), nullptr);
                     }
                   }});
    ops.back().writesOnPath = WhenTheModeIsUnknown(
        mode,
        Preferences({"OAUTH_CREDENTIALS", "NEXA_OPAQUE_TOKEN"}, {"installer.DeleteOauthData"}));
    // Unlike the primary's deletion, in token store mode this one may touch only the token record;
    // clearing a secondary preference entry there fails the run.
    ops.push_back(
        {"Cache_DeleteOAuthTokensForthisUserSecondary" + suffix, loaded,
         [t] { t->Cache().DeleteOAuthTokensForthisUserSecondary(); }, PassesButLicence,
         tokenStore ? std::set<std::string>{"installer.DeleteOauthData"}
                    : Preferences({"OAUTH_CREDENTIALS_SECONDARY", "NEXA_OPAQUE_TOKEN_SECONDARY"}),
         [t, mode](const RunRecord& run) {
           auto stores = Stored(mode);
           stores.mayClearSecondary = true;
           t->ExpectStoredCredentialsWhole(run, stores);
           if (!run.escaped) {
             EXPECT_EQ(t->Cache().GetRecord()->SecondaryCredentials(), nullptr);
           }
         }});
    ops.back().writesOnPath = WhenTheModeIsUnknown(mode, {"installer.DeleteOauthData"});
  }
  // Only the identity goes; the credentials stored beside it must remain whole. The identity is a
  // preference in both storage modes, so losing the mode allows no further writes and writesOnPath
  // stays empty.
  ops.push_back({"Cache_DeleteNexaUserIDForthisUser",
                 [t] { t->ArrangeLoadedCache(StorageMode::kPreferences); },
                 [t] { t->Cache().DeleteNexaUserIDForthisUser(); }, PassesButLicence,
                 Preferences({"NEXA_USER_IDENTITY"}),
                 [t](const RunRecord& run) {
                   t->ExpectStoredCredentialsWhole(run, Stored(StorageMode::kPreferences));
                   if (!run.escaped) {
                     EXPECT_EQ(t->Cache().GetRecord()->NexaUserID(), u"");
                   }
                 }});
  // A reset while a file is open must leave the loaded record in place and write nothing; the
  // record is dropped only when the host reports no open file.
  ops.push_back({"Cache_ResetCache",
                 [t] { t->ArrangeLoadedCache(StorageMode::kPreferences); },
                 [t] { t->Cache().ResetCache(); },
                 PassesAll,
                 {},
                 [t](const RunRecord& run) {
                   // Without a manager the host reports no open file, so the record goes.
                   if (!run.raised) {
                     EXPECT_EQ(t->Cache().IsLoaded(), !run.Faulted("host", "GetActiveFileMgr"));
                   }
                 }});
  // The record operations reach no platform call at all.
  ops.push_back({"Cache_RecordOperations",
                 [t] { t->ArrangeLoadedCache(StorageMode::kPreferences); },
                 [t] {
                   // With no platform call to fault, each countdown ends at its first run, and the
                   // empty write set makes sure that these changes stay in memory.
                   auto& cache = t->Cache();
                   t->m_flag = cache.IsLoaded() && cache.GetRecord() != nullptr;
                   cache.SetNexaUserInfo(PrimaryUserInfo());
                   // The call stands to the left of the &&, so it is made even when an earlier
                   // step was false. The other way round, a first failure would skip the remaining
                   // operations.
                   t->m_flag = cache.CacheUserAuthID(u"auth-new-0c") && t->m_flag;
                   t->m_flag = cache.CacheSecondaryUserAuthID(u"auth-new-5e") && t->m_flag;
                 },
                 PassesAll,
                 {},
                 [t](const RunRecord& /*run*/) { EXPECT_TRUE(t->m_flag); }});

  // --- CPersistentAuthToken ---

  const auto storeResult = [t](const RunRecord& run) {
    // Ties the answer to the number of faults that fired: a failed call in Init or in the entry
    // must turn it false. Raised runs are left out because m_flag was not assigned in them.
    if (!run.raised) {
      EXPECT_EQ(t->m_flag, run.faultsFired == 0) << "true exactly when no call failed";
    }
  };
  ops.push_back(
      {"TokenStore_SaveAuthTokenToFile",
       [] {},
       [t] {
         const auto& c = *t->PrimaryCredentials();
         t->WithStore([&](CPersistentAuthToken& store) {
           return store.SaveAuthTokenToFile(
               kLicence, kPrimaryId, t->Value(c.ConsumerKey()), t->Value(c.ConsumerKeySecret()),
               t->Value(c.AccessKey()), t->Value(c.AccessKeySecret()), "auth-primary-61");
         });
       },
       PassesAll,
       {"installer.SaveOauthData"},
       [t, storeResult](const RunRecord& run) {
         // The record is read back through the installer's control functions. No record exists
         // before the act, so finding one while the answer is false means a failed save left data
         // behind. The last field, "ORLADESK", is not an argument of the call; the library adds
         // it.
         storeResult(run);
         if (run.raised) {
           return;
         }
         const auto& c = *t->PrimaryCredentials();
         const auto stored =
             standins::installer::GetRecord(t->InstallerDataDir(), kLicence, kPrimaryId);
         EXPECT_EQ(stored.has_value(), t->m_flag) << "stored exactly when it says so";
         if (stored) {
           EXPECT_EQ(*stored, (standins::installer::Record{
                                  t->Value(c.ConsumerKey()), t->Value(c.ConsumerKeySecret()),
                                  t->Value(c.AccessKey()), t->Value(c.AccessKeySecret()),
                                  "auth-primary-61", "ORLADESK"}));
         }
       }});
  ops.push_back({"TokenStore_ReadAuthTokenFromFile",
                 [t] { t->PutPrimaryRecord(); },
                 [t] {
                   // Filled with a marker that no credential equals, so an output that was
                   // assigned before the read failed shows up in the comparison.
                   t->m_values.assign(6, "untouched");
                   t->WithStore([&](CPersistentAuthToken& store) {
                     auto& v = t->m_values;
                     return store.ReadAuthTokenFromFile(kLicence, kPrimaryId, v[0], v[1], v[2],
                                                        v[3], v[4], v[5]);
                   });
                 },
                 PassesAll,
                 {},
                 [t, storeResult](const RunRecord& run) {
                   storeResult(run);
                   if (run.raised) {
                     return;
                   }
                   const auto& c = *t->PrimaryCredentials();
                   const std::vector<std::string> read = {
                       t->Value(c.ConsumerKey()), t->Value(c.ConsumerKeySecret()),
                       t->Value(c.AccessKey()),   t->Value(c.AccessKeySecret()),
                       "auth-primary-61",         "ORLADESK"};
                   // The outputs are assigned only on success.
                   const bool found = run.faultsFired == 0;
                   // All six outputs are compared at once: the result is the complete record or
                   // six markers, and a mixture of the two fails.
                   EXPECT_EQ(t->m_values, found ? read : std::vector<std::string>(6, "untouched"));
                 }});
  ops.push_back({"TokenStore_RemoveAuthTokenFromFile",
                 [t] { t->PutPrimaryRecord(); },
                 [t] {
                   t->WithStore([](CPersistentAuthToken& store) {
                     return store.RemoveAuthTokenFromFile(kLicence, kPrimaryId);
                   });
                 },
                 PassesAll,
                 {"installer.DeleteOauthData"},
                 [t, storeResult](const RunRecord& run) {
                   storeResult(run);
                   if (run.raised) {
                     return;
                   }
                   // A removal that met a fault must leave the record where it was, so a false
                   // answer never hides a deletion.
                   const bool removed = run.faultsFired == 0;
                   EXPECT_EQ(
                       standins::installer::GetRecord(t->InstallerDataDir(), kLicence, kPrimaryId)
                           .has_value(),
                       !removed);
                 }});
  // Has no check of the path itself; the generic checks cover it: raised errors pass to the
  // caller, what was acquired is released and nothing is written.
  ops.push_back({"TokenStore_GetOCDableINIPath",
                 [] {},
                 [t] { t->m_text = Wide(DataSyncUtils::GetOCDableINIPath().c_str()); },
                 PassesAll,
                 {},
                 {}});

  // --- Ecosystem configuration ---

  ops.push_back({"EcoSystem_LoadEcoSystemConfiguration",
                 [t] {
                   // A folder beside the installer's data, inside the scratch folder, so the file
                   // disappears with the test's other files.
                   const std::filesystem::path dir = t->InstallerDataDir().parent_path() / "eco";
                   // The path names sub-folders on Windows (one file name on POSIX).
                   const auto file =
                       dir / "Components\\OrlaEcoSystem\\OrlaEcoSystemConfiguration.xml";
                   // Creates whatever the platform takes as the parent: the two sub-folders where
                   // the backslash separates names, otherwise only the eco folder.
                   std::filesystem::create_directories(file.parent_path());
                   // The stream is a temporary that closes at the end of the statement, so the
                   // file is complete on disk before the act reads it.
                   std::ofstream(file)
                       << "<OrlaEcoSystemConfiguration><ESISettings><EcoSystemEnabled>0"
                          "</EcoSystemEnabled></ESISettings></OrlaEcoSystemConfiguration>";
                   standins::host::SetStartupDir(dir.string() + "/");
                 },
                 [t] { t->m_switches = EcoSystemConfiguration::LoadEcoSystemConfiguration(); },
                 PassesAll,
                 {},
                 [t](const RunRecord& run) {
                   if (run.raised) {
                     return;
                   }
                   // Without a start-up directory the path is relative and finds no file.
                   const bool found = !run.Faulted("host", "GetStartupDir");
                   // The file switches off only the first setting and does not mention the others,
                   // which stay at their default of true. A file that was read gives {false, true,
                   // true}; without one the result is {true, true, true}. The "0" in the file is
                   // what makes the two cases distinguishable.
                   EXPECT_EQ(t->m_switches, (EcoSystemSwitches{!found, true, true}));
                 }});
  return ops;
}

// Builds the table again, this time with the live fixture, and sweeps the entry that the parameter
// names. The final failure catches a name that the table does not have, which would otherwise pass
// as a test that did nothing.
TEST_P(OperationSweep, EveryFaultIsMetWhereItIsHandled) {
  for (const auto& op : Operations(this)) {
    if (op.name == GetParam()) {
      Sweep(op);
      return;
    }
  }
  FAIL() << "no operation " << GetParam();
}

// The operation's name becomes the test's suffix unchanged, so a single operation can be selected
// with a filter. GoogleTest requires these names to be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Sweep, OperationSweep, ::testing::ValuesIn(OperationSweep::Names()),
                         [](const ::testing::TestParamInfo<std::string>& param) {
                           return param.param;
                         });

}  // namespace
}  // namespace fault_sweep
