// The identity cache saving and then loading a full record (both identity sets with their
// names, opaque tokens and credentials), beside its floor: the same host and installer calls
// with the same values, made directly. Two storage modes:
//  - preferences: the ten preference writes and reads, the two encryptions (each made before its
//    set's first write) and decryptions;
//  - token store: the preference calls and the installer module's entries, the real module
//    loaded from the build, its records in an SQLite file on disk.
// The company file is the stand-in's SQLite company file, in memory. Before timing, the
// program checks that the library and its floor make exactly the same calls.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "TandemUtils/identity_cache/CPersistentAuthToken.h"
#include "TandemUtils/identity_cache/CredentialText.h"
#include "TandemUtils/identity_cache/OrlaIdentityManagerCache.h"
#include "TandemUtils/identity_cache/OrlaIdentityManagerRecord.h"
#include "TandemUtils/platform/DBManager.h"
#include "TandemUtils/platform/DBPreferences.h"
#include "TandemUtils/platform/HostEnvironment.h"
#include "TandemUtils/platform/HostSecurity.h"
#include "TandemUtils/platform/InstallerLibrary.h"
#include "standins/HostControl.h"
#include "support/BenchSupport.h"

namespace {

using DataSyncUtils::OauthDetails;
using DataSyncUtils::OrlaIdentityManagerCache;

constexpr char kLicence[] = "4410-2218-3305";
// The backslashes are ordinary characters in a Linux file name, so the settings file sits directly
// in the temporary directory under this whole name and no subfolders have to be created.
constexpr char kSettingsName[] = "components\\Services\\PersistentAuthSettings.dat";
constexpr char kSourceName[] = "OrlaIdentityManagerCache";
// Size of the output buffer for one encryption or decryption. The result is read back as a C
// string, so it has to leave room for a closing zero byte.
constexpr uint32_t kCryptArea = 4096;

// Selects what Setting writes as AUTH_TOKENS_FROM_FILE (0 for kPreferences, 1 for kTokenStore) and
// which branch the floor takes. Both must agree, or the floor would measure a different path from
// the library.
enum class Mode { kPreferences, kTokenStore };

// One identity set of the record, as its callers hand it over.
struct IdentityValues {
  std::u16string nexaUserID;
  std::u16string opaqueToken;
  std::shared_ptr<OAuthCredentials> credentials;
  std::u16string firstName;
  std::u16string lastName;
  std::u16string authId;
};

// The tag keeps the two identity sets apart: with u"p" the access key becomes "p-access key &
// more=7Qx3". The values mix spaces, &, =, %, + and a non-ASCII letter, all of which have to
// survive being stored as text and read back.
std::shared_ptr<OAuthCredentials> MadeUpCredentials(const std::u16string& tag) {
  auto credentials = std::make_shared<OAuthCredentials>();
  credentials->AccessKey(tag + u"-access key & more=7Qx3");
  credentials->AccessKeySecret(tag + u"-access%secret+Lm28");
  credentials->ConsumerKey(tag + u"-consumer-key-Zr51");
  credentials->ConsumerKeySecret(tag + u"-consumer secret \u00e9-Hd94");
  return credentials;
}

// Built on first use and kept for the whole run, so the cache, the floor and the check in
// HoldsFullRecord all work from the same values.
const IdentityValues& Primary() {
  static const IdentityValues values{u"nexa-user-1029-\u00e4", u"opaque-token-5f3a-primary",
                                     MadeUpCredentials(u"p"),  u"J\u00fcrgen",
                                     u"M\u00fcller-Wei\u00df", u"auth-id-primary-77"};
  return values;
}

const IdentityValues& Secondary() {
  static const IdentityValues values{u"nexa-user-2207-\u00f6", u"opaque-token-91cd-secondary",
                                     MadeUpCredentials(u"s"),  u"\u00c5sa",
                                     u"Lindstr\u00f6m",        u"auth-id-secondary-42"};
  return values;
}

// The one user ID fills three arguments, and the last name goes before the first name. Swapping
// the names would make HoldsFullRecord fail, since it compares them separately.
std::shared_ptr<NexaUserInfo> UserInfoOf(const IdentityValues& values) {
  return std::make_shared<NexaUserInfo>(values.authId, false, values.nexaUserID, values.nexaUserID,
                                        values.nexaUserID, values.lastName, values.firstName, u"");
}

// The host, the settings file and the installer's record folder, for one mode.
class Setting {
 public:
  // The settings file has to be in place before a cache is built, because the storage switch is
  // read from it. The stream is a temporary, so the file is flushed and closed by the end of its
  // statement.
  explicit Setting(Mode mode) {
    tandem_bench::ResetStandins();
    // The trailing separator from ModuleDirectory matters: the floor appends the module's file
    // name directly to the start-up directory.
    standins::host::SetStartupDir(ModuleDirectory());
    standins::host::SetDirectory(BaseDirectory::MachineSettings, m_dir.Path().string() + "/");
    // Given without a trailing separator, unlike the settings directory, because the floor hands
    // it whole to the module's initialize entry and appends nothing to it.
    standins::host::SetDirectory(BaseDirectory::InstallerData,
                                 (m_dir.Path() / "installer").string());
    standins::host::SetLicense(kLicence, "PRO-27-US");
    standins::host::SetIdentityManagerKey(std::vector<unsigned char>(32, 0x5A));
    std::ofstream(m_dir.Path() / kSettingsName)
        << "[MISC]\nAUTH_TOKENS_FROM_FILE=" << (mode == Mode::kPreferences ? 0 : 1) << "\n";
    standins::host::OpenCompanyFile(":memory:");
  }
  // The body runs before m_dir is destroyed, so the company file is closed while the temporary
  // directory still exists.
  ~Setting() { standins::host::CloseCompanyFile(); }

  // The folder of this program, where the build puts the installer module.
  static std::string ModuleDirectory() {
    // Resolving the /proc link gives the real location of the executable, so the result does not
    // depend on the working directory.
    return std::filesystem::canonical("/proc/self/exe").parent_path().string() + "/";
  }

 private:
  tandem_bench::TempDir m_dir;
};

// A cache holding the full record, saved once.
std::unique_ptr<OrlaIdentityManagerCache> FullCache() {
  // The secondary user info is set on the record itself, so the record must already exist by then.
  // The completing call comes last because it is the one that saves; anything set after it would
  // be missing from storage.
  auto cache = std::make_unique<OrlaIdentityManagerCache>();
  cache->CacheSyncParameters(Primary().nexaUserID, Primary().credentials, Primary().opaqueToken);
  cache->SetNexaUserInfo(UserInfoOf(Primary()));
  cache->CacheSecondarySyncParameters(Secondary().nexaUserID, Secondary().credentials,
                                      Secondary().opaqueToken);
  cache->GetRecord()->SecondaryUserInfo(UserInfoOf(Secondary()));
  cache->CompleteCacheForUnassociatedTokens();
  return cache;
}

// Samples fields from each identity set instead of comparing everything. The four pointers are
// tested first because the comparisons below dereference them.
bool HoldsFullRecord(const OrlaIdentityManagerCache& cache, Mode mode) {
  const auto record = cache.GetRecord();
  if (!record || !record->Credentials() || !record->SecondaryCredentials() || !record->UserInfo() ||
      !record->SecondaryUserInfo()) {
    return false;
  }
  // The opaque token is compared in preferences mode only; in token-store mode the floor's save
  // writes no opaque token either.
  return record->NexaUserID() == Primary().nexaUserID &&
         record->SecondaryNexaUserID() == Secondary().nexaUserID &&
         record->Credentials()->ConsumerKeySecret() == Primary().credentials->ConsumerKeySecret() &&
         record->SecondaryCredentials()->AccessKey() == Secondary().credentials->AccessKey() &&
         record->UserInfo()->LastName() == Primary().lastName &&
         record->SecondaryUserInfo()->FirstName() == Secondary().firstName &&
         (mode == Mode::kTokenStore || record->OpaqueToken() == Primary().opaqueToken);
}

// The same cache object serves run after run, so each save writes whatever record the previous
// load left in it.
void LibrarySaveAndLoad(OrlaIdentityManagerCache& cache) {
  cache.CompleteCacheForUnassociatedTokens();  // saves the current record
  cache.LoadRecordFromDB();
}

// Copies the characters without a terminator. The field must already be zeroed and the text
// shorter than FIELD_SIZE, so that a zero byte remains after it.
void CopyField(char (&field)[OauthDetails::FIELD_SIZE], const std::string& text) {
  std::memcpy(field, text.data(), text.size());
}

// What a save and a load have to ask of the host and the installer module, done directly: the
// same entries with the same values, in the same order, and the same conversions, each into a
// new string in the thread's code page (tandem_bench::FloorText). The credential texts are made
// once, outside the timing.
class DirectSaveAndLoad {
 public:
  // Only preferences mode stores these encoded texts; in token-store mode the four credential
  // values go into separate fields of the record.
  explicit DirectSaveAndLoad(Mode mode) : m_mode(mode) {
    m_primaryText = DataSyncUtils::CredentialText::Encode(*Primary().credentials);
    m_secondaryText = DataSyncUtils::CredentialText::Encode(*Secondary().credentials);
  }

  void Run() {
    Save();
    Load();
  }

 private:
  // Preference names of one identity set. The opaqueToken and credentials names are used in
  // preferences mode only; the other three are used in both modes.
  struct Entries {
    const char* identity;
    const char* opaqueToken;
    const char* credentials;
    const char* firstName;
    const char* lastName;
  };
  static constexpr Entries kPrimary = {"NEXA_USER_IDENTITY", "NEXA_OPAQUE_TOKEN",
                                       "OAUTH_CREDENTIALS", "NEXA_USER_FIRST_NAME",
                                       "NEXA_USER_LAST_NAME"};
  static constexpr Entries kSecondary = {
      "NEXA_USER_IDENTITY_SECONDARY", "NEXA_OPAQUE_TOKEN_SECONDARY", "OAUTH_CREDENTIALS_SECONDARY",
      "NEXA_USER_FIRST_NAME_SECONDARY", "NEXA_USER_LAST_NAME_SECONDARY"};

  // The value read is discarded, since m_mode already decides the branch. The call is made so that
  // the floor pays for it once per save and once per load.
  void ReadSwitch() {
    const std::string settings = std::string(ReDirectFile::GetReDirectFileInstance()
                                                 .GetDirectoryFromId(BaseDirectory::MachineSettings)
                                                 .c_str()) +
                                 kSettingsName;
    benchmark::DoNotOptimize(_UtilGetPrivateProfileInt("MISC", "AUTH_TOKENS_FROM_FILE", 1,
                                                       settings.c_str(), kSourceName, __LINE__));
  }

  void Write(const char* name, const std::string& value) {
    DBPreferences::SetUserDBPreference(TString(name), TString(value.c_str()));
  }
  std::string Read(const char* name) {
    TString value;
    // A failed read gives an empty string, which the callers convert or decrypt like any other
    // value.
    if (!DBPreferences::GetUserDBPreference(TString(name), value).Succeeded()) return {};
    return value.c_str();
  }

  // The credential text's cipher text, made before any write of its set; empty when the
  // encryption fails (the set is then not written).
  std::string Encrypt(const std::string& plain) {
    const int32_t keyLength = GetOrlaIdentityManagerEncryptionKeyLength();
    const unsigned char* key = GetOrlaIdentityManagerEncryptionKey();
    unsigned char area[kCryptArea] = {};
    if (EncryptSensitiveData(reinterpret_cast<const unsigned char*>(plain.data()),
                             static_cast<uint32_t>(plain.size()), key, keyLength, area, kCryptArea,
                             0)
            .Failed()) {
      return {};
    }
    return reinterpret_cast<const char*>(area);
  }
  std::string ReadDecrypted(const char* name) {
    const int32_t keyLength = GetOrlaIdentityManagerEncryptionKeyLength();
    const unsigned char* key = GetOrlaIdentityManagerEncryptionKey();
    const std::string stored = Read(name);
    unsigned char area[kCryptArea] = {};
    if (DecryptSensitiveData(reinterpret_cast<const unsigned char*>(stored.data()),
                             static_cast<uint32_t>(stored.size()), key, keyLength, area, kCryptArea,
                             0)
            .Failed()) {
      return {};
    }
    return reinterpret_cast<const char*>(area);
  }

  // The installer module for one store operation, loaded and initialised as the library does.
  class Installer {
   public:
    // Constructed once per identity set in each save and each load, so a token-store run loads and
    // unloads the module four times. If loading or initialising fails, m_ready stays false and the
    // callers skip the store operation.
    Installer() {
      const std::string path =
          std::string(GetStartupDir()) + "lib" + InstallerLibrary::kModuleBaseName + ".so";
      // RTLD_NOW resolves the module's undefined symbols here instead of during a later call.
      // RTLD_LOCAL keeps its names out of the global scope, so entries are looked up through the
      // handle.
      m_module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (m_module == nullptr) return;
      auto* initialize = reinterpret_cast<InstallerLibrary::InitializeEntry*>(
          dlsym(m_module, InstallerLibrary::kInitializeName));
      const TString directory =
          ReDirectFile::GetReDirectFileInstance().GetDirectoryFromId(BaseDirectory::InstallerData);
      m_ready = initialize(directory.c_str()) != InstallerLibrary::kInitializeFailed;
    }
    ~Installer() {
      if (m_module != nullptr) dlclose(m_module);
    }
    // A copy would hold the same handle and close it a second time.
    Installer(const Installer&) = delete;
    Installer& operator=(const Installer&) = delete;
    bool Ready() const { return m_ready; }
    template <class Entry>
    Entry* Find(const char* name) {
      // Call only after Ready() has returned true: with glibc a null handle means the default
      // search scope, so the lookup would search the program's own symbols instead of failing. The
      // pointer is valid only while this Installer lives.
      return reinterpret_cast<Entry*>(dlsym(m_module, name));
    }

   private:
    void* m_module = nullptr;
    bool m_ready = false;
  };

  // The licence is plain ASCII, so going to UTF-16 and back leaves it unchanged; the round trip is
  // there for the cost of its two conversions.
  std::string Licence() {
    benchmark::DoNotOptimize(DBManager::GetActiveFileMgr());
    return m_text.Narrow(m_text.Wide(LicenseUtility::GetLicenseNumber().c_str()));
  }

  void SaveSet(const Entries& entries, const IdentityValues& values,
               const std::u16string& credentialText) {
    // The stored identity, to see whether another one's entries must be cleared (never here:
    // every run saves the same identities). Every value is made ready before the first write.
    const std::string stored = Read(entries.identity);
    benchmark::DoNotOptimize(stored != m_text.Narrow(values.nexaUserID));
    const std::string identity = m_text.Narrow(values.nexaUserID);
    if (m_mode == Mode::kPreferences) {
      const std::string opaqueToken = m_text.Narrow(values.opaqueToken);
      const std::string cipherText = Encrypt(m_text.Narrow(credentialText));
      if (cipherText.empty()) return;
      const std::string firstName = m_text.Narrow(values.firstName);
      const std::string lastName = m_text.Narrow(values.lastName);
      Write(entries.identity, identity);
      Write(entries.opaqueToken, opaqueToken);
      Write(entries.credentials, cipherText);
      Write(entries.firstName, firstName);
      Write(entries.lastName, lastName);
      return;
    }
    // Token store: the preference entries first, then the token record.
    OauthDetails record{};
    const OAuthCredentials& credentials = *values.credentials;
    CopyField(record.UserId, identity);
    CopyField(record.ConsumerKey, m_text.Narrow(*credentials.ConsumerKey()));
    CopyField(record.ConsumerSecret, m_text.Narrow(*credentials.ConsumerKeySecret()));
    CopyField(record.AccessToken, m_text.Narrow(*credentials.AccessKey()));
    CopyField(record.AccessSecret, m_text.Narrow(*credentials.AccessKeySecret()));
    CopyField(record.OathId, m_text.Narrow(values.authId));
    CopyField(record.OauthSource, "ORLADESK");
    const std::string firstName = m_text.Narrow(values.firstName);
    const std::string lastName = m_text.Narrow(values.lastName);
    Write(entries.identity, identity);
    Write(entries.firstName, firstName);
    Write(entries.lastName, lastName);
    Installer installer;
    if (installer.Ready()) {
      const std::string licence = Licence();
      auto* save = installer.Find<InstallerLibrary::SaveOauthDataEntry>(
          InstallerLibrary::kSaveOauthDataName);
      benchmark::DoNotOptimize(save(licence.c_str(), &record));
    }
  }

  void LoadCredentials(const Entries& entries, const std::u16string& identity) {
    if (m_mode == Mode::kPreferences) {
      benchmark::DoNotOptimize(m_text.Wide(Read(entries.opaqueToken)));
      benchmark::DoNotOptimize(m_text.Wide(ReadDecrypted(entries.credentials)));
      return;
    }
    Installer installer;
    if (!installer.Ready()) return;
    const std::string licence = Licence();
    auto* read =
        installer.Find<InstallerLibrary::ReadOauthDataEntry>(InstallerLibrary::kReadOauthDataName);
    OauthDetails record{};
    // UserId is the only field filled in before the call: together with the licence it tells the
    // module which record to read, and the other fields are filled by the module.
    CopyField(record.UserId, m_text.Narrow(identity));
    if (read(licence.c_str(), &record, InstallerLibrary::kFillCredentials) ==
        InstallerLibrary::kNotFound) {
      return;
    }
    // These five fields are converted to UTF-16 as C strings. UserId is left out because the
    // caller already has the identity in that form.
    for (const char* field : {record.AccessToken, record.AccessSecret, record.ConsumerKey,
                              record.ConsumerSecret, record.OathId}) {
      benchmark::DoNotOptimize(m_text.Wide(field));
    }
  }

  void Save() {
    benchmark::DoNotOptimize(DBManager::GetActiveFileMgr());
    ReadSwitch();
    SaveSet(kPrimary, Primary(), m_primaryText);
    SaveSet(kSecondary, Secondary(), m_secondaryText);
  }

  // The primary identity is read before the switch, and each identity before its credentials,
  // because the token store needs it for the lookup. One reading of the switch serves both sets.
  void Load() {
    benchmark::DoNotOptimize(DBManager::GetActiveFileMgr());
    const std::u16string identity = m_text.Wide(Read(kPrimary.identity));
    ReadSwitch();
    LoadCredentials(kPrimary, identity);
    benchmark::DoNotOptimize(m_text.Wide(Read(kPrimary.firstName)));
    benchmark::DoNotOptimize(m_text.Wide(Read(kPrimary.lastName)));
    const std::u16string secondary = m_text.Wide(Read(kSecondary.identity));
    LoadCredentials(kSecondary, secondary);
    benchmark::DoNotOptimize(m_text.Wide(Read(kSecondary.firstName)));
    benchmark::DoNotOptimize(m_text.Wide(Read(kSecondary.lastName)));
  }

  Mode m_mode;
  tandem_bench::FloorText m_text;
  std::u16string m_primaryText;
  std::u16string m_secondaryText;
};

void IdentityLibrary(benchmark::State& state, Mode mode) {
  // Declared before the cache, so it is destroyed after it and the company file stays open for as
  // long as the cache exists.
  Setting setting(mode);
  auto cache = FullCache();
  // One untimed round trip supplies the record to check, so a cache that loses data is reported as
  // an error instead of being timed.
  LibrarySaveAndLoad(*cache);
  if (!HoldsFullRecord(*cache, mode)) {
    state.SkipWithError("the cache did not load the full record back");
    return;
  }
  tandem_bench::Loop(state, [&] { LibrarySaveAndLoad(*cache); });
  tandem_bench::ReportHeapPerRun(
      state, [&] { LibrarySaveAndLoad(*cache); }, 4);
  tandem_bench::ForgetStandinRecords();
}

void IdentityFloor(benchmark::State& state, Mode mode) {
  Setting setting(mode);
  // Building the cache also saves it once, so the stored identities already match when the floor
  // first runs and no run meets an empty store.
  auto cache = FullCache();
  DirectSaveAndLoad direct(mode);
  // A false answer ends the benchmark before any timing, so no floor figure is given for work that
  // differs from the library's.
  if (!tandem_bench::SameCalls(
          state, [] { tandem_bench::ForgetStandinRecords(); }, [&] { LibrarySaveAndLoad(*cache); },
          [&] { direct.Run(); })) {
    return;
  }
  tandem_bench::Loop(state, [&] { direct.Run(); });
  tandem_bench::ReportHeapPerRun(
      state, [&] { direct.Run(); }, 4);
  tandem_bench::ForgetStandinRecords();
}

}  // namespace

int main(int argc, char** argv) {
  // Record texts with non-ASCII characters need a code page that holds them.
  tandem_bench::ThreadLocale utf8("C.UTF-8");
  // Benchmarks have to be registered before RunSpecifiedBenchmarks. Each mode registers a library
  // and a floor entry under the same prefix, so their results can be read side by side.
  tandem_bench::Register("identity.save_load/preferences/library", 16, IdentityLibrary,
                         Mode::kPreferences);
  tandem_bench::Register("identity.save_load/preferences/floor", 16, IdentityFloor,
                         Mode::kPreferences);
  tandem_bench::Register("identity.save_load/token-store/library", 16, IdentityLibrary,
                         Mode::kTokenStore);
  tandem_bench::Register("identity.save_load/token-store/floor", 16, IdentityFloor,
                         Mode::kTokenStore);
  // Initialize removes the flags it recognises from argv; whatever is left is reported next and
  // ends the program with 1 before anything is measured.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
