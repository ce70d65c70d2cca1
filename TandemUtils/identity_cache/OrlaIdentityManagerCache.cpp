// The identity cache: its record operations, and the persistence of the record in the company
// file's per-user preferences and the per-machine token store.
//
// Preference entries (8-bit text; credentials encrypted, everything else plain):
//   NEXA_USER_IDENTITY[_SECONDARY]       user identity; empty means nothing stored
//   NEXA_OPAQUE_TOKEN[_SECONDARY]        opaque token (preference mode only)
//   OAUTH_CREDENTIALS[_SECONDARY]        credential text (preference mode; file-mode migration)
//   NEXA_USER_FIRST_NAME[_SECONDARY]     first name of the user information
//   NEXA_USER_LAST_NAME[_SECONDARY]      last name of the user information
// A token record (file mode) is addressed by licence number and user identity and holds the
// four credential values and the user information's authentication identifier.
//
// How the cache reaches the host; a new host call takes the way of its kind:
//   - Through a CompanyInformationRetriever, one per operation, for all that belongs to the open
//     company file: whether one is open, the per-user preferences, the identity-manager key that
//     encrypts and decrypts the credential entries, and clearing that key. The retriever turns
//     the host's text type, status codes and encryption areas into text and bools (a failed
//     read gives empty text), so the cache's own code deals in nothing else.
//   - Through OrlaInformation for the licence number, host information that needs no company
//     file: the facade gives it as text, never raises and answers empty text when the host
//     cannot tell, which is how the token store is turned off (OpenTokenStore).
//   - Directly for the profile reader that reads the storage-mode switch: it reads a per-machine
//     settings file, not the company file, so no facade has a part in it, and the host wants the
//     calling unit's name and line, which only the call site has. The token store's unit, which
//     owns the settings file, gives its path.
#include "TandemUtils/identity_cache/OrlaIdentityManagerCache.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TandemUtils/host_access/CompanyInformationRetriever.h"
#include "TandemUtils/host_access/OrlaInformation.h"
#include "TandemUtils/identity_cache/CPersistentAuthToken.h"
#include "TandemUtils/identity_cache/CredentialText.h"
#include "TandemUtils/identity_cache/OrlaIdentityManagerCacheNotifier.h"
#include "TandemUtils/platform/HostEnvironment.h"
#include "TandemUtils/platform/TraceMessage.h"
#include "TandemUtils/support/DynamicLibrary.h"
#include "TandemUtils/support/TextConversion.h"

namespace DataSyncUtils {

struct OrlaIdentityManagerCache::SharedState {
  std::shared_ptr<OrlaIdentityManagerRecord> m_OIMCurrentUserRecord;  // null when not loaded
};

namespace {

using TandemUtils::ToMultiByte;
using TandemUtils::ToWideChar;

constexpr char16_t kSettingsPathNotFull[] =
    u"Settings file not read: its path is not a full path (no full settings directory); "
    u"credentials are kept in the token store";

// The preference entries of one identity set, and what else sets the primary and the secondary
// set apart: their messages, the migration that only the primary set has, and the secondary
// entries that a file-mode erase keeps.
struct IdentityEntries {
  const char* identity;
  const char* opaqueToken;
  const char* credentials;
  const char* firstName;
  const char* lastName;
  const char16_t* tokenSaveFailed;  // error: a save could not write the token record
  const char16_t* notEncrypted;     // error: a save could not encrypt the credential text
  // A file-mode load that cannot read the token record either moves the credential text into
  // the token store (`migratesCredentials`; `migrationFailed` is the error when that write
  // fails) or writes the information `tokenReadFailed`.
  bool migratesCredentials;
  const char16_t* migrationFailed;
  const char16_t* tokenReadFailed;
  const char16_t* tokenRemoveFailed;  // error: an erase could not remove the token record
  // A file-mode erase that removed the token record leaves the credential text and opaque token
  // entries as they are.
  bool removalKeepsEntries;
};

constexpr IdentityEntries kPrimaryEntries = {
    .identity = "NEXA_USER_IDENTITY",
    .opaqueToken = "NEXA_OPAQUE_TOKEN",
    .credentials = "OAUTH_CREDENTIALS",
    .firstName = "NEXA_USER_FIRST_NAME",
    .lastName = "NEXA_USER_LAST_NAME",
    .tokenSaveFailed = u"Failed to save user data 2.",
    .notEncrypted = u"User data not saved: the credentials could not be encrypted.",
    .migratesCredentials = true,
    .migrationFailed = u"Failed to save user data 1.",
    .tokenReadFailed = nullptr,
    .tokenRemoveFailed = u"Failed to remove user data from user file.",
    .removalKeepsEntries = false,
};
constexpr IdentityEntries kSecondaryEntries = {
    .identity = "NEXA_USER_IDENTITY_SECONDARY",
    .opaqueToken = "NEXA_OPAQUE_TOKEN_SECONDARY",
    .credentials = "OAUTH_CREDENTIALS_SECONDARY",
    .firstName = "NEXA_USER_FIRST_NAME_SECONDARY",
    .lastName = "NEXA_USER_LAST_NAME_SECONDARY",
    .tokenSaveFailed = u"Failed save secondary user data.",
    .notEncrypted = u"Secondary user data not saved: the credentials could not be encrypted.",
    .migratesCredentials = false,
    .migrationFailed = nullptr,
    .tokenReadFailed = u"Could not read user data.",
    .tokenRemoveFailed = u"Failed to remove secondary user data.",
    .removalKeepsEntries = true,
};

// One identity set of a record, as a save writes it.
struct IdentitySet {
  const std::u16string& nexaUserID;
  const std::u16string& opaqueToken;
  const std::shared_ptr<OAuthCredentials>& credentials;
  const std::shared_ptr<NexaUserInfo>& userInfo;
};

// One identity set of a record, as a load rebuilds it.
struct LoadedIdentitySet {
  std::u16string nexaUserID;
  std::u16string opaqueToken;
  std::shared_ptr<OAuthCredentials> credentials;
  std::shared_ptr<NexaUserInfo> userInfo;
};

// True when the credentials are kept in the per-machine token store (file mode), false when
// they are kept encrypted in the preferences. Read afresh at every call, never cached.
// Only a settings file at a full path is consulted: a relative one (no settings directory from
// the host) would be looked up in the current directory, where anybody may put one. Such a path
// is discarded with one warning, so that a host without a settings directory can tell why its
// switch has no effect.
bool CredentialsInTokenStore() {
  const std::string settingsPath = GetOCDableINIPath();
  if (!TandemUtils::DynamicLibrary::IsFullPath(settingsPath)) {
    TraceMessage::Warning(kSettingsPathNotFull);
    return true;
  }
  return _UtilGetPrivateProfileInt("MISC", "AUTH_TOKENS_FROM_FILE", 1, settingsPath.c_str(),
                                   "OrlaIdentityManagerCache", __LINE__) != 0;
}

std::string LicenceNumber() { return ToMultiByte(OrlaInformation::GetLicenseKey()); }

// Initialises `store` and takes the licence number that addresses its records. False when the
// store cannot be used: its Init() failed, or the host gave no licence number, without which
// every record would be read, written or removed at the wrong address.
bool OpenTokenStore(CPersistentAuthToken& store, std::string& licence) {
  if (!store.Init()) {
    return false;
  }
  licence = LicenceNumber();
  return !licence.empty();
}

// The user information a load rebuilds from what is stored: only the names (and in file mode
// the authentication identifier) are kept; the identity stands in for screen name, e-mail and
// login.
std::shared_ptr<NexaUserInfo> RebuildUserInfo(const std::u16string& authId,
                                              const std::u16string& nexaUserID,
                                              const std::u16string& lastName,
                                              const std::u16string& firstName) {
  return std::make_shared<NexaUserInfo>(authId, false, nexaUserID, nexaUserID, nexaUserID, lastName,
                                        firstName, u"");
}

// The credential set stored encrypted under `name`; null when the entry is empty or cannot be
// read or decrypted.
std::shared_ptr<OAuthCredentials> ReadCredentialEntry(CompanyInformationRetriever& retriever,
                                                      const char* name) {
  const std::string text = retriever.GetUserPreferenceDecrypted(name);
  if (text.empty()) {
    return nullptr;
  }
  return CredentialText::Decode(ToWideChar(text));
}

// Credentials and authentication identifier read from a token record.
struct TokenRecordRead {
  std::shared_ptr<OAuthCredentials> credentials;
  std::u16string authId;
};

// Reads the token record of `nexaUserID`; false when the store has none (or cannot tell).
bool ReadTokenRecord(CPersistentAuthToken& store, const std::string& licence,
                     const std::u16string& nexaUserID, TokenRecordRead& result) {
  std::string consumerKey;
  std::string consumerSecret;
  std::string accessToken;
  std::string accessSecret;
  std::string oathId;
  std::string oauthSource;
  if (!store.ReadAuthTokenFromFile(licence, ToMultiByte(nexaUserID), consumerKey, consumerSecret,
                                   accessToken, accessSecret, oathId, oauthSource)) {
    return false;
  }
  auto credentials = std::make_shared<OAuthCredentials>();
  credentials->AccessKey(ToWideChar(accessToken));
  credentials->AccessKeySecret(ToWideChar(accessSecret));
  credentials->ConsumerKey(ToWideChar(consumerKey));
  credentials->ConsumerKeySecret(ToWideChar(consumerSecret));
  result.credentials = std::move(credentials);
  result.authId = ToWideChar(oathId);
  return true;
}

// The fields of a token record as a save hands them to the store, converted before anything of
// the set is written.
struct TokenRecordFields {
  std::string nexaUserID, consumerKey, consumerSecret, accessToken, accessSecret, oathId;
};

TokenRecordFields TokenFields(const std::u16string& nexaUserID, const OAuthCredentials& credentials,
                              const std::u16string& authId) {
  return {ToMultiByte(nexaUserID),
          ToMultiByte(credentials.ConsumerKey()),
          ToMultiByte(credentials.ConsumerKeySecret()),
          ToMultiByte(credentials.AccessKey()),
          ToMultiByte(credentials.AccessKeySecret()),
          ToMultiByte(authId)};
}

bool SaveTokenRecord(CPersistentAuthToken& store, const std::string& licence,
                     const TokenRecordFields& fields) {
  return store.SaveAuthTokenToFile(licence, fields.nexaUserID, fields.consumerKey,
                                   fields.consumerSecret, fields.accessToken, fields.accessSecret,
                                   fields.oathId);
}

// Saves the preference entries of one identity set in two steps: first everything is decided
// (each value converted and, for the credential text, encrypted; the entries that are not
// written named), then it is written. A value that cannot be prepared therefore writes nothing
// of the set.
//
// It also holds the rule for the entries a save does not write. Stored entries belong to the
// stored identity: they keep their values while the save is one of that same identity, and are
// cleared in a save of any other, so no identity inherits what another one left behind. That
// includes the entries an erased identity left under an empty stored identity: the first save
// of an identity over them clears them.
//
// A save of another identity writes so that the stored entries never pair one identity with
// another's values, also when writes fail: it first empties the stored identity (nothing of the
// set is written when that fails), clears every entry whose new value could not be written,
// and stores the new identity only when every entry holds its value or was cleared.
class IdentitySetWriter {
 public:
  // Reads the identity stored in `identityEntry`, to compare it with `nexaUserID`, the one
  // being saved. A read the host fails is tried once more; failing twice is how the host
  // answers for an entry never written, and counts as no stored identity, whose entries are
  // cleared like those of any other.
  IdentitySetWriter(CompanyInformationRetriever& retriever, const char* identityEntry,
                    std::string nexaUserID)
      : m_retriever(retriever),
        m_identityEntry(identityEntry),
        m_nexaUserID(std::move(nexaUserID)) {
    if (!retriever.ReadUserPreference(identityEntry, m_storedID)) {
      retriever.ReadUserPreference(identityEntry, m_storedID);
    }
    m_anotherIdentity = m_storedID != m_nexaUserID;
  }

  // --- first step: what the save writes ---
  void Put(const char* name, std::string value) { m_values.push_back({name, std::move(value)}); }
  // False when the value cannot be encrypted; the set must then not be written.
  bool PutEncrypted(const char* name, const std::string& plain) {
    std::string cipherText;
    if (!m_retriever.EncryptUserPreferenceValue(plain, cipherText)) return false;
    Put(name, std::move(cipherText));
    return true;
  }
  // An entry this save does not write.
  void Leave(const char* name) { m_leftAlone.push_back(name); }

  // --- second step ---
  void Write() {
    if (!m_anotherIdentity) {
      m_retriever.SetUserPrefernece(m_identityEntry, m_nexaUserID);
      for (const auto& [name, value] : m_values) m_retriever.SetUserPrefernece(name, value);
      return;
    }
    if (!m_storedID.empty() && !m_retriever.SetUserPrefernece(m_identityEntry, "")) {
      return;  // the stored identity keeps its entries
    }
    bool clean = true;
    for (const auto& [name, value] : m_values) {
      if (!m_retriever.SetUserPrefernece(name, value)) {
        clean = m_retriever.SetUserPrefernece(name, "") && clean;
      }
    }
    for (const char* name : m_leftAlone) {
      clean = m_retriever.SetUserPrefernece(name, "") && clean;
    }
    if (clean) {
      m_retriever.SetUserPrefernece(m_identityEntry, m_nexaUserID);
    }
  }

 private:
  CompanyInformationRetriever& m_retriever;
  const char* m_identityEntry;
  std::string m_nexaUserID;
  std::string m_storedID;
  bool m_anotherIdentity = false;
  std::vector<std::pair<const char*, std::string>> m_values;
  std::vector<const char*> m_leftAlone;
};

// Saves one identity set: identity, credentials (where the mode says), names. Everything is
// converted and encrypted before the first write; a conversion error reaches the caller with
// nothing of the set written, and credentials that cannot be encrypted leave the set unwritten
// with an error message.
void SaveIdentitySet(CompanyInformationRetriever& retriever, bool tokenStoreMode,
                     const IdentityEntries& entries, const IdentitySet& set) {
  IdentitySetWriter writer(retriever, entries.identity, ToMultiByte(set.nexaUserID));
  std::optional<TokenRecordFields> tokenRecord;

  if (!tokenStoreMode) {
    writer.Put(entries.opaqueToken, ToMultiByte(set.opaqueToken));
    if (set.credentials) {
      if (!writer.PutEncrypted(entries.credentials,
                               ToMultiByte(CredentialText::Encode(*set.credentials)))) {
        TraceMessage::Error(entries.notEncrypted);
        return;
      }
    } else {
      writer.Leave(entries.credentials);
    }
  } else {
    if (set.credentials && !set.nexaUserID.empty()) {
      tokenRecord = TokenFields(set.nexaUserID, *set.credentials,
                                set.userInfo ? set.userInfo->AuthId() : std::u16string());
    }
    // The opaque token is kept nowhere in file mode. Credential text left by another identity
    // would move into this identity's token record at the next load.
    writer.Leave(entries.opaqueToken);
    writer.Leave(entries.credentials);
  }

  if (set.userInfo) {
    writer.Put(entries.firstName, ToMultiByte(set.userInfo->FirstName()));
    writer.Put(entries.lastName, ToMultiByte(set.userInfo->LastName()));
  } else {
    writer.Leave(entries.firstName);
    writer.Leave(entries.lastName);
  }

  writer.Write();

  if (tokenRecord) {
    CPersistentAuthToken store;
    std::string licence;
    if (OpenTokenStore(store, licence) && !SaveTokenRecord(store, licence, *tokenRecord)) {
      TraceMessage::Error(entries.tokenSaveFailed);
    }
  }
}

// Reads one identity set of the stored identity `nexaUserID`: credentials (where the mode says),
// names. In file mode the token record gives the credentials and the authentication identifier;
// without one, the entries say whether the credential text moves into the token store.
LoadedIdentitySet LoadIdentitySet(CompanyInformationRetriever& retriever, bool tokenStoreMode,
                                  const IdentityEntries& entries,
                                  const std::u16string& nexaUserID) {
  LoadedIdentitySet set;
  set.nexaUserID = nexaUserID;
  std::u16string authId;

  if (!tokenStoreMode) {
    set.opaqueToken = ToWideChar(retriever.GetUserPreference(entries.opaqueToken));
    set.credentials = ReadCredentialEntry(retriever, entries.credentials);
  } else {
    CPersistentAuthToken store;
    std::string licence;
    if (OpenTokenStore(store, licence)) {
      TokenRecordRead read;
      if (ReadTokenRecord(store, licence, nexaUserID, read)) {
        set.credentials = std::move(read.credentials);
        authId = std::move(read.authId);
      } else if (entries.migratesCredentials) {
        // Credentials kept in the preferences before file mode: move them into the token
        // store. The preference entry is left as it is.
        set.credentials = ReadCredentialEntry(retriever, entries.credentials);
        if (set.credentials &&
            !SaveTokenRecord(store, licence, TokenFields(nexaUserID, *set.credentials, u""))) {
          TraceMessage::Error(entries.migrationFailed);
        }
      } else {
        TraceMessage::Info(entries.tokenReadFailed);
      }
    }
  }

  const std::u16string firstName = ToWideChar(retriever.GetUserPreference(entries.firstName));
  const std::u16string lastName = ToWideChar(retriever.GetUserPreference(entries.lastName));
  set.userInfo = RebuildUserInfo(authId, nexaUserID, lastName, firstName);
  return set;
}

// Erases the stored credentials of one identity set, whose identity is `nexaUserID`: the
// token record in file mode, the credential text and opaque token entries in preference mode
// and, unless the entries keep them, after a successful removal in file mode. A removal that
// fails is logged and keeps the entries.
void EraseStoredCredentials(bool tokenStoreMode, const IdentityEntries& entries,
                            const std::u16string& nexaUserID) {
  if (tokenStoreMode) {
    if (nexaUserID.empty()) {
      return;
    }
    CPersistentAuthToken store;
    std::string licence;
    if (!OpenTokenStore(store, licence)) {
      return;
    }
    if (!store.RemoveAuthTokenFromFile(licence, ToMultiByte(nexaUserID))) {
      TraceMessage::Error(entries.tokenRemoveFailed);
      return;
    }
    if (entries.removalKeepsEntries) {
      return;
    }
  }
  CompanyInformationRetriever retriever;
  if (retriever.GetActiveFileManager() == nullptr) {
    return;
  }
  retriever.SetUserPrefernece(entries.credentials, "");
  retriever.SetUserPrefernece(entries.opaqueToken, "");
}

// Builds `current` with `AuthID` in place of its empty authentication identifier; false when
// there is nothing to complete.
bool CompleteAuthId(std::shared_ptr<NexaUserInfo>& current, const std::u16string& AuthID) {
  if (!current) {
    return false;
  }
  if (!current->AuthId().empty()) {
    return true;
  }
  current = std::make_shared<NexaUserInfo>(
      AuthID, current->IsVerified(), current->ScreenName(), current->EmailId(), current->LoginId(),
      current->LastName(), current->FirstName(), current->ExternalAuth());
  return true;
}

bool CompanyFileIsOpen() {
  const CompanyInformationRetriever retriever;
  return retriever.GetActiveFileManager() != nullptr;
}

}  // namespace

// --- Record operations ---

OrlaIdentityManagerCache::OrlaIdentityManagerCache() : m_state(std::make_shared<SharedState>()) {
  OrlaIdentityManagerCacheNotifier::Instance().FollowCache(
      std::shared_ptr<OrlaIdentityManagerCache>(new OrlaIdentityManagerCache(m_state)));
  m_state->m_OIMCurrentUserRecord = nullptr;
  LoadRecordFromDB();
}

OrlaIdentityManagerCache::OrlaIdentityManagerCache(std::shared_ptr<SharedState> state)
    : m_state(std::move(state)) {}

OrlaIdentityManagerCache::~OrlaIdentityManagerCache() = default;

std::shared_ptr<OrlaIdentityManagerRecord> OrlaIdentityManagerCache::GetRecord() const {
  return m_state->m_OIMCurrentUserRecord;
}

bool OrlaIdentityManagerCache::IsLoaded() const {
  return m_state->m_OIMCurrentUserRecord != nullptr;
}

void OrlaIdentityManagerCache::CacheSyncParameters(const std::u16string& NexaUserID,
                                                   std::shared_ptr<OAuthCredentials> oAuthTokens,
                                                   const std::u16string& opaqueToken) {
  auto record = std::make_shared<OrlaIdentityManagerRecord>();
  record->Credentials(std::move(oAuthTokens));
  record->OpaqueToken(opaqueToken);
  record->NexaUserID(NexaUserID);
  m_state->m_OIMCurrentUserRecord = std::move(record);
  SaveNowOrAtNextFileOpen();
}

void OrlaIdentityManagerCache::CacheSecondarySyncParameters(
    const std::u16string& NexaUserID, std::shared_ptr<OAuthCredentials> oAuthTokens,
    const std::u16string& opaqueToken) {
  // Without a record there is no primary identity to go with; a record made here would
  // overwrite the stored identity with empty text at the next save.
  const auto& record = m_state->m_OIMCurrentUserRecord;
  if (!record) {
    return;
  }
  record->SecondaryCredentials(std::move(oAuthTokens));
  record->SecondaryOpaqueToken(opaqueToken);
  record->SecondaryNexaUserID(NexaUserID);
  SaveNowOrAtNextFileOpen();
}

void OrlaIdentityManagerCache::SaveNowOrAtNextFileOpen() {
  if (CompanyFileIsOpen()) {
    SaveToDB();
  } else {
    OrlaIdentityManagerCacheNotifier::Instance().HoldUnassociatedTokens();
  }
}

void OrlaIdentityManagerCache::SetNexaUserInfo(std::shared_ptr<NexaUserInfo> userInfo) {
  if (const auto& record = m_state->m_OIMCurrentUserRecord) {
    record->UserInfo(std::move(userInfo));
  }
}

bool OrlaIdentityManagerCache::CacheUserAuthID(const std::u16string& AuthID) {
  const auto& record = m_state->m_OIMCurrentUserRecord;
  if (!record) {
    return false;
  }
  std::shared_ptr<NexaUserInfo> userInfo = record->UserInfo();
  const bool completed = CompleteAuthId(userInfo, AuthID);
  record->UserInfo(std::move(userInfo));
  return completed;
}

bool OrlaIdentityManagerCache::CacheSecondaryUserAuthID(const std::u16string& AuthID) {
  const auto& record = m_state->m_OIMCurrentUserRecord;
  if (!record) {
    return false;
  }
  std::shared_ptr<NexaUserInfo> userInfo = record->SecondaryUserInfo();
  const bool completed = CompleteAuthId(userInfo, AuthID);
  record->SecondaryUserInfo(std::move(userInfo));
  return completed;
}

void OrlaIdentityManagerCache::ResetCache() {
  if (!CompanyFileIsOpen()) {
    m_state->m_OIMCurrentUserRecord = nullptr;
  }
}

void OrlaIdentityManagerCache::CompanyFileOpened() {
  if (!m_state->m_OIMCurrentUserRecord) {
    LoadRecordFromDB();
  }
}

void OrlaIdentityManagerCache::CompanyFileClosed() {
  // The record and the host's keys belong to the file that is closing: they are forgotten and
  // cleared also when the save raises, or the record would be saved into the next file opened.
  // The error then goes on to the caller.
  const auto forget = [this] {
    m_state->m_OIMCurrentUserRecord = nullptr;
    CompanyInformationRetriever retriever;
    retriever.ClearOIMKeys();
  };
  try {
    SaveToDB();
  } catch (...) {
    forget();
    throw;
  }
  forget();
}

void OrlaIdentityManagerCache::CompleteCacheForUnassociatedTokens() { SaveToDB(); }

// --- Persistence ---

void OrlaIdentityManagerCache::SaveToDB() {
  // A local reference, so the record stays the same object for the whole save.
  const std::shared_ptr<OrlaIdentityManagerRecord> record = m_state->m_OIMCurrentUserRecord;
  if (!record) {
    return;
  }
  CompanyInformationRetriever retriever;
  if (retriever.GetActiveFileManager() == nullptr) {
    return;
  }
  const bool tokenStoreMode = CredentialsInTokenStore();

  SaveIdentitySet(
      retriever, tokenStoreMode, kPrimaryEntries,
      {record->NexaUserID(), record->OpaqueToken(), record->Credentials(), record->UserInfo()});
  SaveIdentitySet(retriever, tokenStoreMode, kSecondaryEntries,
                  {record->SecondaryNexaUserID(), record->SecondaryOpaqueToken(),
                   record->SecondaryCredentials(), record->SecondaryUserInfo()});
}

void OrlaIdentityManagerCache::LoadRecordFromDB() {
  CompanyInformationRetriever retriever;
  if (retriever.GetActiveFileManager() == nullptr) {
    return;
  }
  const std::u16string nexaUserID =
      ToWideChar(retriever.GetUserPreference(kPrimaryEntries.identity));
  if (nexaUserID.empty()) {
    return;
  }
  const bool tokenStoreMode = CredentialsInTokenStore();

  auto record = std::make_shared<OrlaIdentityManagerRecord>();
  LoadedIdentitySet primary =
      LoadIdentitySet(retriever, tokenStoreMode, kPrimaryEntries, nexaUserID);
  record->NexaUserID(std::move(primary.nexaUserID));
  record->OpaqueToken(std::move(primary.opaqueToken));
  record->Credentials(std::move(primary.credentials));
  record->UserInfo(std::move(primary.userInfo));

  // Without a stored secondary identity the secondary set keeps its initial values.
  const std::u16string secondaryID =
      ToWideChar(retriever.GetUserPreference(kSecondaryEntries.identity));
  if (!secondaryID.empty()) {
    LoadedIdentitySet secondary =
        LoadIdentitySet(retriever, tokenStoreMode, kSecondaryEntries, secondaryID);
    record->SecondaryNexaUserID(std::move(secondary.nexaUserID));
    record->SecondaryOpaqueToken(std::move(secondary.opaqueToken));
    record->SecondaryCredentials(std::move(secondary.credentials));
    record->SecondaryUserInfo(std::move(secondary.userInfo));
  }

  m_state->m_OIMCurrentUserRecord = std::move(record);
}

void OrlaIdentityManagerCache::DeleteOAuthTokensForthisUser() {
  const std::shared_ptr<OrlaIdentityManagerRecord> record = m_state->m_OIMCurrentUserRecord;
  if (!record) {
    return;
  }
  const bool tokenStoreMode = CredentialsInTokenStore();
  record->Credentials(nullptr);
  record->OpaqueToken(u"");
  EraseStoredCredentials(tokenStoreMode, kPrimaryEntries, record->NexaUserID());
}

void OrlaIdentityManagerCache::DeleteOAuthTokensForthisUserSecondary() {
  const std::shared_ptr<OrlaIdentityManagerRecord> record = m_state->m_OIMCurrentUserRecord;
  if (!record) {
    return;
  }
  const bool tokenStoreMode = CredentialsInTokenStore();
  record->SecondaryCredentials(nullptr);
  record->SecondaryOpaqueToken(u"");
  EraseStoredCredentials(tokenStoreMode, kSecondaryEntries, record->SecondaryNexaUserID());
}

void OrlaIdentityManagerCache::DeleteNexaUserIDForthisUser() {
  const std::shared_ptr<OrlaIdentityManagerRecord> record = m_state->m_OIMCurrentUserRecord;
  if (!record) {
    return;
  }
  record->NexaUserID(u"");
  CompanyInformationRetriever retriever;
  if (retriever.GetActiveFileManager() == nullptr) {
    return;
  }
  retriever.SetUserPrefernece(kPrimaryEntries.identity, "");
}

}  // namespace DataSyncUtils
