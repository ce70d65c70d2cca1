// CompanyInformationRetriever: readiness check, company information, version, sync database
// user, upgrade flag, licence, the core company identifier, the configuration file path and the
// realm. The preference operations live in CompanyInformationRetrieverPreferences.cpp.
#include "TandemUtils/host_access/CompanyInformationRetriever.h"

#include <cstring>
#include <string_view>

#include "TandemUtils/platform/HostEnvironment.h"
#include "TandemUtils/platform/TandemClientLib.h"
#include "TandemUtils/platform/TraceMessage.h"
#include "TandemUtils/support/TextConversion.h"

namespace DataSyncUtils {

CompanyInformationRetriever::CompanyInformationRetriever()
    : m_pFileMgr(DBManager::GetActiveFileMgr()) {}

uint16_t CompanyInformationRetriever::GetCurrentLoggedinOrlaUserID() const {
  return GetCurrentUserID();
}

Status CompanyInformationRetriever::ReadSysEntry(SysInfoTag tag, std::string& value) {
  char area[SYS_ENTRY_BUF_SIZE] = {};
  Status status = m_pFileMgr->GetSysEntry(tag, area, SYS_ENTRY_BUF_SIZE);
  // A host that fills the whole area leaves no terminator: never read past the area, and
  // keep at most 255 bytes as a terminated area would. A value cut there may end inside a
  // character, which is dropped so that the rest converts.
  const std::string_view text(area, strnlen(area, SYS_ENTRY_BUF_SIZE - 1));
  value = text.size() == SYS_ENTRY_BUF_SIZE - 1
              ? TandemUtils::WithoutIncompleteTrailingCharacter(text)
              : text;
  return status;
}

bool CompanyInformationRetriever::ValueEquals(const std::string& value, const char* letter) {
  return CompareStrings(value.c_str(), letter, CaseSensitivity::CaseSensitive) == StringsEqual;
}

bool CompanyInformationRetriever::IsCurrentFileReadyForSetup() {
  if (m_pFileMgr == nullptr) {
    TraceMessage::Error(u"No Active FileManager Found, Probably because no company file is open");
    return false;
  }
  // Only an administrator may start the setup. Both answers must agree, and a user the host
  // does not report as an administrator is refused even when both answers are 0.
  const uint8_t isAdmin = CurrentUserIsAdminUser();
  const uint8_t staleRecord = StaleRecord();
  if (isAdmin == 0 || isAdmin != staleRecord) {
    TraceMessage::Error(u"Aborting Sync Attemp. Only an Admin can start file sync.");
    return false;
  }
  // The read's status is not consulted: an entry that cannot be read leaves the area empty.
  std::string setupStatus;
  ReadSysEntry(SysInfoTag::SetupStatus, setupStatus);
  if (ValueEquals(setupStatus, "C")) {
    TraceMessage::Error(u"Can't start the sync: This company file is already synced.");
    return false;
  }
  if (ValueEquals(setupStatus, "I")) {
    // "I" blocks only while the service holds a record of the file.
    const char* path = m_pFileMgr->GetCompanyFilePath();
    std::u16string widePath = TandemUtils::ToWideChar(path != nullptr ? path : "");
    std::shared_ptr<FileSyncInfo> info;
    {
      TandemServiceClient client;
      info = client.GetFileInfo(widePath);
    }
    if (!info) return true;
    TraceMessage::Error(u"Can't start the sync: Setup/Sync is already in progress for this file.");
    return false;
  }
  return true;
}

Status CompanyInformationRetriever::GetCompanyInformation(std::string& companyName,
                                                          std::string& companyFilePath) {
  if (m_pFileMgr == nullptr) return Status::GetFailed();
  const char* path = m_pFileMgr->GetCompanyFilePath();
  companyFilePath = path != nullptr ? path : "";
  std::string name;
  Status status = ReadSysEntry(SysInfoTag::CompanyFileName, name);
  if (status.Failed()) {
    TraceMessage::Error(
        u"GetCompanyInformation error: Failed to retrieve Company Name from CF_SYSINFO");
    return status;
  }
  companyName = std::move(name);
  return status;
}

void CompanyInformationRetriever::GetOrlaVersionInfo(int32_t& majorVersion, int32_t& minorVersion,
                                                     int32_t& releaseLevel, int32_t& release) {
  const COrlaSysVersion version = GetCurrentSystemVersion();
  majorVersion = version.majorVersion;
  minorVersion = version.minorVersion;
  releaseLevel = version.releaseLevel;
  release = version.release;
}

Status CompanyInformationRetriever::CreateSyncDBUser(TString& dbUserID, TString& dbPwd) {
  if (m_pFileMgr == nullptr) return Status::GetFailed();
  return m_pFileMgr->CreateSyncUser(dbUserID, dbPwd);
}

bool CompanyInformationRetriever::IsCompanyFileUpgraded() {
  if (m_pFileMgr == nullptr) return false;
  std::string flag;
  if (ReadSysEntry(SysInfoTag::FileUpgraded, flag).Failed()) return false;
  return ValueEquals(flag, "Y");
}

void CompanyInformationRetriever::SetUpgradeFlagInCFSysInfo(bool bFlag) {
  if (m_pFileMgr == nullptr) return;
  m_pFileMgr->SetSysEntry(SysInfoTag::FileUpgraded, bFlag ? "Y" : "N", nullptr);
}

std::string CompanyInformationRetriever::GetOrlaLicenseKey() {
  return LicenseUtility::GetLicenseNumber().c_str();
}

std::string CompanyInformationRetriever::GetOrlaProductId() {
  return LicenseUtility::GetSerialNo().c_str();
}

Status CompanyInformationRetriever::SetVovuVedaDOCoreCompanyID(const std::string& id) {
  Status result = Status::GetFailed();
  if (m_pFileMgr == nullptr) {
    TraceMessage::Warning(
        u"Can't store VovuVedaDOCoreCompanyID because company file is not open yet (active file "
        u"manager is null).");
    return result;
  }
  result = m_pFileMgr->SetSysEntry(SysInfoTag::VovuVedaDOCoreCompanyID, id.c_str(), nullptr);
  if (result.Failed()) {
    TraceMessage::Error(
        u"SetVovuVedaDOCoreCompanyID failure: SetSysEntry failed. Can't store "
        u"VovuVedaDOCoreCompanyID");
  }
  return result;
}

std::string CompanyInformationRetriever::GetEcoSystemConfigurationFilePath() {
  const char* startupDir = GetStartupDir();
  std::string path = startupDir != nullptr ? startupDir : "";
  path += "Components\\OrlaEcoSystem\\";
  path += "OrlaEcoSystemConfiguration.xml";
  return path;
}

std::string CompanyInformationRetriever::GetRealmToBeUsedForSetup() {
  if (m_pFileMgr == nullptr) return {};
  std::string realm;
  if (ReadSysEntry(SysInfoTag::RealmToBeUsedForSetup, realm).Failed()) {
    TraceMessage::Warning(u"RealmToBeUsedForSetup is not found in CF_SYSINFO table.");
    return {};
  }
  return realm;
}

Status CompanyInformationRetriever::SetRealmToBeUsedForSetup(const std::string& realmID) {
  Status result = Status::GetFailed();
  if (m_pFileMgr == nullptr) {
    TraceMessage::Warning(
        u"Can't store RealmToBeUsedForSetup because company file is not open yet (active file "
        u"manager is null).");
    return result;
  }
  result = m_pFileMgr->SetSysEntry(SysInfoTag::RealmToBeUsedForSetup, realmID.c_str(), nullptr);
  if (result.Failed()) {
    TraceMessage::Error(
        u"SetRealmToBeUsedForSetup failure: SetSysEntry failed. Can't store "
        u"RealmToBeUsedForSetup");
  }
  return result;
}

}  // namespace DataSyncUtils
