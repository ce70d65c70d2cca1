/// \class DataSyncUtils::OrlaIdentityManagerCache
/// \brief Keeps the identity record of the host user who works in the open company file: loaded
/// when a file opens, saved when it closes, in the file's per-user preferences and the
/// per-machine token store.
///
/// An OrlaIdentityManagerCache object is a handle to shared cache state. The company-file
/// notifier keeps its own handle to the state of the cache constructed last, so that cache
/// keeps following company-file open and close after the caller's object is gone, and no one
/// can reach a cache that no longer exists. Copies of a handle refer to the same cache; only
/// construction makes a new one.
///
/// Where the credentials are kept is read, at each save, load and credential erase, from the
/// integer AUTH_TOKENS_FROM_FILE in section MISC of the per-machine settings file: 0 keeps them
/// encrypted in the preferences, any other value (and a missing setting, or a settings path that
/// is not a full path) in the token store. Token records are addressed by the host's licence
/// number; without one the token store is not used at all.
///
/// The entries a save does not write keep their values while the stored identity stays the same;
/// a save of another identity clears what belonged to the stored one.
///
/// Threads: the cache, its record and the notifier take no locks. The operations of every cache,
/// and the host's company-file notifications that call into them, must not run concurrently
/// with one another (a host calls them from the thread that delivers its notifications).
///
/// What reaches the caller: no operation reports failure to its caller; failing token-store
/// operations write a trace message. What the host raises, and TandemUtils::ConversionError
/// (declared in TandemUtils/support/TandemError.h) for a text that the code page of the calling
/// thread's locale cannot hold, reach the caller.
#pragma once

#include <memory>
#include <string>

#include "TandemUtils/identity_cache/OrlaIdentityManagerRecord.h"
#include "TandemUtils/platform/TandemClientLib.h"
#include "TandemUtils/support/Export.h"

namespace DataSyncUtils {

class OrlaIdentityManagerCacheNotifier;

class TANDEMUTILS_API OrlaIdentityManagerCache {
 public:
  /// Makes a new cache, makes it the one that follows company-file notifications (an earlier
  /// cache keeps working for its own callers, but no longer follows them), and loads the stored
  /// record of the open company file; the cache stays empty when no file is open or nothing is
  /// stored.
  OrlaIdentityManagerCache();
  /// Releases this handle; the cache itself lives on while another handle refers to it.
  ~OrlaIdentityManagerCache();
  /// Another handle to the same cache.
  OrlaIdentityManagerCache(const OrlaIdentityManagerCache&) = default;
  /// Makes this handle refer to the cache the assigned handle refers to.
  OrlaIdentityManagerCache& operator=(const OrlaIdentityManagerCache&) = default;

  /// True when both handles refer to the same cache.
  friend bool operator==(const OrlaIdentityManagerCache& a, const OrlaIdentityManagerCache& b) {
    return a.m_state == b.m_state;
  }

  /// The current record itself (shared, so changes made through it are saved by the next save),
  /// or null.
  std::shared_ptr<OrlaIdentityManagerRecord> GetRecord() const;
  /// True exactly when a current record exists.
  bool IsLoaded() const;

  /// Replaces the record by a new one holding only this primary identity (user information,
  /// the secondary set and conditionStatus start afresh). Saves it when a company file is
  /// open; otherwise it is written into the next company file that opens.
  void CacheSyncParameters(const std::u16string& NexaUserID,
                           std::shared_ptr<OAuthCredentials> oAuthTokens,
                           const std::u16string& opaqueToken);
  /// Sets the secondary set of the current record, then saves as CacheSyncParameters does.
  /// Ignored when there is no current record.
  void CacheSecondarySyncParameters(const std::u16string& NexaUserID,
                                    std::shared_ptr<OAuthCredentials> oAuthTokens,
                                    const std::u16string& opaqueToken);
  /// Sets the primary user information of the current record; ignored without one. Saves
  /// nothing.
  void SetNexaUserInfo(std::shared_ptr<NexaUserInfo> userInfo);
  ///@{
  /// Completes the authentication identifier of the primary (secondary) user information.
  /// False when there is no record or no user information; true when the identifier was
  /// already set (it is kept) or has now been set to `AuthID`. Saves nothing.
  bool CacheUserAuthID(const std::u16string& AuthID);
  bool CacheSecondaryUserAuthID(const std::u16string& AuthID);
  ///@}
  /// Forgets the current record when no company file is open; does nothing while one is.
  void ResetCache();

  /// Loads the stored record when there is no current record; otherwise keeps what is in memory.
  void CompanyFileOpened();
  /// Saves the current record, forgets it and has the host clear its identity-manager keys.
  void CompanyFileClosed();
  /// Writes the record held in memory into the company file that has just opened.
  void CompleteCacheForUnassociatedTokens();

  /// Replaces the current record by the one stored for the current user of the open company
  /// file; keeps the current record when no file is open or no identity is stored.
  void LoadRecordFromDB();
  ///@{
  /// Erase the primary (secondary) credentials and opaque token, in memory and in the store the
  /// settings switch chooses; nothing happens without a current record.
  void DeleteOAuthTokensForthisUser();
  void DeleteOAuthTokensForthisUserSecondary();
  ///@}
  /// Empties the primary identity, in memory and (with a company file open) in the preferences;
  /// nothing happens without a current record.
  void DeleteNexaUserIDForthisUser();

 private:
  struct SharedState;

  explicit OrlaIdentityManagerCache(std::shared_ptr<SharedState> state);
  // Writes the current record into the open company file (and the token store); does nothing
  // without a record or an open company file.
  void SaveToDB();
  // After a cache of parameters: saves now, or leaves the record for the next opened file.
  void SaveNowOrAtNextFileOpen();

  std::shared_ptr<SharedState> m_state;  // never null
};

}  // namespace DataSyncUtils
