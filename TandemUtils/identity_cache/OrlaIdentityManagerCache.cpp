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
#include "TandemUtils/identity_cache/OrlaIdentityManagerCache.h"

#include <string>
#include <utility>

#include "TandemUtils/host_access/CompanyInformationRetriever.h"
#include "TandemUtils/host_access/OrlaInformation.h"
#include "TandemUtils/identity_cache/CPersistentAuthToken.h"
#include "TandemUtils/identity_cache/CredentialText.h"
#include "TandemUtils/identity_cache/OrlaIdentityManagerCacheNotifier.h"
#include "TandemUtils/platform/HostEnvironment.h"
#include "TandemUtils/platform/TraceMessage.h"
#include "TandemUtils/support/TextConversion.h"

namespace DataSyncUtils {

struct OrlaIdentityManagerCache::SharedState {
  std::shared_ptr<OrlaIdentityManagerRecord> m_OIMCurrentUserRecord;  // null when not loaded
};

namespace {

using TandemUtils::ToMultiByte;
using TandemUtils::ToWideChar;

// The preference entries and the save-failure message of one identity set.
struct IdentityEntries {
  const char* identity;
  const char* opaqueToken;
  const char* credentials;
  const char* firstName;
  const char* lastName;
  const char16_t* tokenSaveFailed;
};

constexpr IdentityEntries kPrimaryEntries = {"NEXA_USER_IDENTITY",  "NEXA_OPAQUE_TOKEN",
                                             "OAUTH_CREDENTIALS",   "NEXA_USER_FIRST_NAME",
                                             "NEXA_USER_LAST_NAME", u"Failed to save user data 2."};
constexpr IdentityEntries kSecondaryEntries = {
    "NEXA_USER_IDENTITY_SECONDARY",  "NEXA_OPAQUE_TOKEN_SECONDARY",
    "OAUTH_CREDENTIALS_SECONDARY",   "NEXA_USER_FIRST_NAME_SECONDARY",
    "NEXA_USER_LAST_NAME_SECONDARY", u"Failed save secondary user data."};

// One identity set of a record, as a save writes it.
struct IdentitySet {
  const std::u16string& nexaUserID;
  const std::u16string& opaqueToken;
  const std::shared_ptr<OAuthCredentials>& credentials;
  const std::shared_ptr<NexaUserInfo>& userInfo;
};

// True when the credentials are kept in the per-machine token store (file mode), false when
// they are kept encrypted in the preferences. Read afresh at every call, never cached.
bool CredentialsInTokenStore() {
  const std::string settingsPath = GetOCDableINIPath();
  return _UtilGetPrivateProfileInt("MISC", "AUTH_TOKENS_FROM_FILE", 1, settingsPath.c_str(),
                                   "OrlaIdentityManagerCache", __LINE__) != 0;
}

std::string LicenceNumber() { return ToMultiByte(OrlaInformation::GetLicenseKey()); }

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

bool SaveTokenRecord(CPersistentAuthToken& store, const std::string& licence,
                     const std::u16string& nexaUserID, const OAuthCredentials& credentials,
                     const std::u16string& authId) {
  return store.SaveAuthTokenToFile(
      licence, ToMultiByte(nexaUserID), ToMultiByte(credentials.ConsumerKey()),
      ToMultiByte(credentials.ConsumerKeySecret()), ToMultiByte(credentials.AccessKey()),
      ToMultiByte(credentials.AccessKeySecret()), ToMultiByte(authId));
}

// Writes one identity set: identity, credentials (where the mode says), names.
void SaveIdentitySet(CompanyInformationRetriever& retriever, bool tokenStoreMode,
                     const IdentityEntries& entries, const IdentitySet& set) {
  retriever.SetUserPrefernece(entries.identity, ToMultiByte(set.nexaUserID));

  if (!tokenStoreMode) {
    retriever.SetUserPrefernece(entries.opaqueToken, ToMultiByte(set.opaqueToken));
    if (set.credentials) {
      retriever.SetUserPreferneceEncrypted(entries.credentials,
                                           ToMultiByte(CredentialText::Encode(*set.credentials)));
    }
  } else if (set.credentials && !set.nexaUserID.empty()) {
    // The opaque token is kept nowhere in file mode.
    CPersistentAuthToken store;
    if (store.Init()) {
      const std::u16string authId = set.userInfo ? set.userInfo->AuthId() : std::u16string();
      if (!SaveTokenRecord(store, LicenceNumber(), set.nexaUserID, *set.credentials, authId)) {
        TraceMessage::Error(entries.tokenSaveFailed);
      }
    }
  }

  if (set.userInfo) {
    retriever.SetUserPrefernece(entries.firstName, ToMultiByte(set.userInfo->FirstName()));
    retriever.SetUserPrefernece(entries.lastName, ToMultiByte(set.userInfo->LastName()));
  }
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
  OrlaIdentityManagerCacheNotifier::Instance().m_pCache =
      std::shared_ptr<OrlaIdentityManagerCache>(new OrlaIdentityManagerCache(m_state));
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
    OrlaIdentityManagerCacheNotifier::Instance().m_bUnassociatedTokens = true;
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

  auto record = std::make_shared<OrlaIdentityManagerRecord>();
  record->NexaUserID(nexaUserID);
  std::u16string authId;
  const bool tokenStoreMode = CredentialsInTokenStore();

  // Primary credentials.
  if (!tokenStoreMode) {
    record->OpaqueToken(ToWideChar(retriever.GetUserPreference(kPrimaryEntries.opaqueToken)));
    record->Credentials(ReadCredentialEntry(retriever, kPrimaryEntries.credentials));
  } else {
    CPersistentAuthToken store;
    if (store.Init()) {
      const std::string licence = LicenceNumber();
      TokenRecordRead read;
      if (ReadTokenRecord(store, licence, nexaUserID, read)) {
        record->Credentials(std::move(read.credentials));
        authId = std::move(read.authId);
      } else if (auto credentials = ReadCredentialEntry(retriever, kPrimaryEntries.credentials)) {
        // Credentials kept in the preferences before file mode: move them into the token
        // store. The preference entry is left as it is.
        if (!SaveTokenRecord(store, licence, nexaUserID, *credentials, u"")) {
          TraceMessage::Error(u"Failed to save user data 1.");
        }
        record->Credentials(std::move(credentials));
      }
    }
  }
  const std::u16string firstName =
      ToWideChar(retriever.GetUserPreference(kPrimaryEntries.firstName));
  const std::u16string lastName = ToWideChar(retriever.GetUserPreference(kPrimaryEntries.lastName));
  record->UserInfo(RebuildUserInfo(authId, nexaUserID, lastName, firstName));

  // Secondary set, when one is stored.
  const std::u16string secondaryID =
      ToWideChar(retriever.GetUserPreference(kSecondaryEntries.identity));
  if (!secondaryID.empty()) {
    record->SecondaryNexaUserID(secondaryID);
    std::u16string secondaryAuthId;
    if (!tokenStoreMode) {
      record->SecondaryOpaqueToken(
          ToWideChar(retriever.GetUserPreference(kSecondaryEntries.opaqueToken)));
      record->SecondaryCredentials(ReadCredentialEntry(retriever, kSecondaryEntries.credentials));
    } else {
      CPersistentAuthToken store;
      if (store.Init()) {
        TokenRecordRead read;
        if (ReadTokenRecord(store, LicenceNumber(), secondaryID, read)) {
          record->SecondaryCredentials(std::move(read.credentials));
          secondaryAuthId = std::move(read.authId);
        } else {
          TraceMessage::Info(u"Could not read user data.");
        }
      }
    }
    const std::u16string secondaryFirstName =
        ToWideChar(retriever.GetUserPreference(kSecondaryEntries.firstName));
    const std::u16string secondaryLastName =
        ToWideChar(retriever.GetUserPreference(kSecondaryEntries.lastName));
    record->SecondaryUserInfo(
        RebuildUserInfo(secondaryAuthId, secondaryID, secondaryLastName, secondaryFirstName));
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

  if (tokenStoreMode) {
    if (record->NexaUserID().empty()) {
      return;
    }
    CPersistentAuthToken store;
    if (!store.Init()) {
      return;
    }
    if (!store.RemoveAuthTokenFromFile(LicenceNumber(), ToMultiByte(record->NexaUserID()))) {
      TraceMessage::Error(u"Failed to remove user data from user file.");
      return;
    }
  }
  CompanyInformationRetriever retriever;
  if (retriever.GetActiveFileManager() == nullptr) {
    return;
  }
  retriever.SetUserPrefernece(kPrimaryEntries.credentials, "");
  retriever.SetUserPrefernece(kPrimaryEntries.opaqueToken, "");
}

void OrlaIdentityManagerCache::DeleteOAuthTokensForthisUserSecondary() {
  const std::shared_ptr<OrlaIdentityManagerRecord> record = m_state->m_OIMCurrentUserRecord;
  if (!record) {
    return;
  }
  const bool tokenStoreMode = CredentialsInTokenStore();
  record->SecondaryCredentials(nullptr);
  record->SecondaryOpaqueToken(u"");

  if (tokenStoreMode) {
    // The secondary preference entries stay as they are in file mode.
    if (record->SecondaryNexaUserID().empty()) {
      return;
    }
    CPersistentAuthToken store;
    if (!store.Init()) {
      return;
    }
    if (!store.RemoveAuthTokenFromFile(LicenceNumber(),
                                       ToMultiByte(record->SecondaryNexaUserID()))) {
      TraceMessage::Error(u"Failed to remove secondary user data.");
    }
    return;
  }
  CompanyInformationRetriever retriever;
  if (retriever.GetActiveFileManager() == nullptr) {
    return;
  }
  retriever.SetUserPrefernece(kSecondaryEntries.credentials, "");
  retriever.SetUserPrefernece(kSecondaryEntries.opaqueToken, "");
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
