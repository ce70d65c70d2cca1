// CompanyInformationRetriever: the library's internal facade over the company file open in the
// host. Made for one operation; it borrows the host's active company-file manager when it is
// constructed and answers for that company file (or for none) for its whole life.
#pragma once

#include <cstdint>
#include <string>

#include "TandemUtils/platform/DBManager.h"
#include "TandemUtils/platform/HostTypes.h"

namespace DataSyncUtils {

class CompanyInformationRetriever {
 public:
  // Takes the host's active company-file manager (null when no company file is open).
  CompanyInformationRetriever();
  ~CompanyInformationRetriever() = default;  // the manager is borrowed, never released
  CompanyInformationRetriever(const CompanyInformationRetriever&) = delete;
  CompanyInformationRetriever& operator=(const CompanyInformationRetriever&) = delete;

  // --- Readiness and identity queries ---

  // The borrowed manager; null means no company file was open at construction.
  IDBFileMgr* GetActiveFileManager() const { return m_pFileMgr; }
  // The host's current user id.
  uint16_t GetCurrentLoggedinOrlaUserID() const;
  // True when the setup of the open company file may start; writes an error for each refusal.
  // Errors raised by the host or the sync service client reach the caller.
  bool IsCurrentFileReadyForSetup();
  // Fills `companyFilePath` and, when entry 18 can be read, `companyName`. Failed Status (and
  // both outputs unchanged) when no company file is open; the host's failed Status (path set,
  // name unchanged, error written) when the name cannot be read.
  Status GetCompanyInformation(std::string& companyName, std::string& companyFilePath);
  // The running product's version numbers; needs no company file.
  void GetOrlaVersionInfo(int32_t& majorVersion, int32_t& minorVersion, int32_t& releaseLevel,
                          int32_t& release);
  // Has the host create the sync database user; failed Status when no company file is open.
  Status CreateSyncDBUser(TString& dbUserID, TString& dbPwd);
  // True when entry 79 reads "Y"; false when it reads otherwise, cannot be read, or no file.
  bool IsCompanyFileUpgraded();
  // Writes entry 79 ("Y" or "N"); reports nothing; writes nothing when no file is open.
  void SetUpgradeFlagInCFSysInfo(bool bFlag);
  // The host's licence number and product identifier; need no company file.
  std::string GetOrlaLicenseKey();
  std::string GetOrlaProductId();

  // --- Per-user preferences (current host user of the open company file) ---

  // True when the host stored `value` under `name`.
  bool SetUserPrefernece(std::string name, std::string value);
  // The stored value; empty text when the host cannot deliver it.
  std::string GetUserPreference(std::string name);
  // The stored value in `value`, and true; false and empty text when the host cannot deliver
  // it, which is also how it answers for an entry never written.
  bool ReadUserPreference(std::string name, std::string& value);
  // True when `value` was encrypted with the identity-manager key and the cipher text stored.
  bool SetUserPreferneceEncrypted(std::string name, std::string value);
  // The cipher text of `value` under the identity-manager key, as the encrypted write stores
  // it; false (and `cipherText` empty) when there is no key, the host cannot encrypt, or the
  // cipher text would not fit the area.
  bool EncryptUserPreferenceValue(const std::string& value, std::string& cipherText);
  // The decrypted value; empty text on every failure (no key, empty entry, decryption failed).
  std::string GetUserPreferenceDecrypted(std::string name);
  // Makes the host forget its identity-manager keys.
  void ClearOIMKeys();

  // --- System-information settings ---

  // Stores entry 53; failed Status (and a warning) when no file is open, the host's Status
  // (and an error when it failed) otherwise.
  Status SetVovuVedaDOCoreCompanyID(const std::string& id);
  // The host's start-up directory followed by "Components\OrlaEcoSystem\" and
  // "OrlaEcoSystemConfiguration.xml"; needs no company file.
  std::string GetEcoSystemConfigurationFilePath();

  // --- Realm for setup ---

  // Entry 77; empty text when no file is open or (with a warning) when it cannot be read.
  std::string GetRealmToBeUsedForSetup();
  // Stores entry 77; failed Status (and a warning) when no file is open, the host's Status
  // (and an error when it failed) otherwise.
  Status SetRealmToBeUsedForSetup(const std::string& realmID);

 private:
  // Reads entry `tag` through a zeroed 256-byte area; `value` is the text before the first
  // zero byte (at most 255 bytes, never past the area). A value cut at 255 bytes loses a last
  // character of the thread's code page that the cut went through.
  Status ReadSysEntry(SysInfoTag tag, std::string& value);
  // Host comparison in mode 0; true when equal.
  static bool ValueEquals(const std::string& value, const char* letter);

  static constexpr int32_t CRYPT_BUF_SIZE = 4096;      // output area of encryption and decryption
  static constexpr uint32_t SYS_ENTRY_BUF_SIZE = 256;  // area of a system-information value

  IDBFileMgr* m_pFileMgr;  // borrowed; null when no company file was open at construction
};

}  // namespace DataSyncUtils
